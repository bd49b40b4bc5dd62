// The offer flow: files offered from outside the window (the file manager,
// a hand-off link) wait here until the user is signed in and decides.
// This keeps the waiting offers in the order they came; the dialog that
// asks the user about each one comes with the box views.
export class OfferFlow {
  constructor(app) {
    this.app = app;
    this.waiting = new Map();
  }

  add(offer) {
    if (!offer?.id) return;
    this.waiting.set(offer.id, offer);
  }

  remove(id) {
    this.waiting.delete(id);
  }

  count() {
    return this.waiting.size;
  }

  // Goes on with the first waiting offer once someone is signed in.
  resume() {}
}
