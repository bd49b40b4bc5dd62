// Stands in for the program's web channel in page-alone tests, beneath the
// program's own end of the bridge (channel.js): the same QWebChannel
// constructor and "zelvo" object shape as the program's
// (call(id, method, argsJSON), the signals reply(id, json) and
// event(name, json)). Answers come from window.__fakeScenario, which the
// test sets before the page loads; window.fake lets the test see the calls,
// answer held ones and send events.
(function () {
  const scenario = window.__fakeScenario || {};
  const signal = () => {
    const hs = [];
    return { connect: (h) => hs.push(h), fire: (...a) => hs.forEach((h) => h(...a)) };
  };
  const reply = signal();
  const event = signal();
  const answers = Object.assign({}, scenario.answers || {});
  const held = [];
  const fake = {
    calls: [],
    answers,
    // Answers the oldest held call of `method` with `answer`.
    release(method, answer) {
      const i = held.findIndex((h) => h.method === method);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      reply.fire(h.id, JSON.stringify(answer));
      return true;
    },
    heldCount(method) { return held.filter((h) => h.method === method).length; },
    emit(name, data) { event.fire(name, JSON.stringify(data)); },
    methods() { return fake.calls.map((c) => c[0]); },
  };
  window.fake = fake;
  const zelvo = {
    reply, event,
    call(id, method, argsJSON) {
      fake.calls.push([method, JSON.parse(argsJSON)]);
      let a = answers[method];
      // {"__byArg__": {first argument: answer, ...}}: an answer per box, file or job.
      if (a && a.__byArg__) a = a.__byArg__[String(JSON.parse(argsJSON)[0])];
      // {"__queue__": [first, second, ...]}: one answer per call, the last one kept.
      if (a && Array.isArray(a.__queue__)) a = a.__queue__.length > 1 ? a.__queue__.shift() : a.__queue__[0];
      if (a === "__throw__") throw new Error("transport closed: secret argument");
      if (a === "__hold__" || a === undefined) {
        held.push({ id, method });
        return;
      }
      const text = a === "__garbage__" ? "{not json" : JSON.stringify(a);
      setTimeout(() => reply.fire(id, text), 0);
    },
  };
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, ready) {
    setTimeout(() => ready({ objects: { zelvo } }), 0);
  };
})();
