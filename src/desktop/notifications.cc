#include "desktop/notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QMetaObject>
#include <QVariantMap>

#include "base/json.h"
#include "base/time.h"
#include "core/enums.h"

namespace zelvo::desktop {

namespace {

const QString kService = "org.freedesktop.Notifications";
const QString kPath = "/org/freedesktop/Notifications";
const QString kInterface = "org.freedesktop.Notifications";

std::string str(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

Notifier::Notifier(NotifierOptions opts, QObject* parent)
    : QObject(parent), opts_(std::move(opts)), awaySince_(Time::Now().Unix()) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
  lookups_.setMaxThreadCount(1);
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Signals come from the service's unique name, which an empty service
  // matches.
  bus.connect(QString(), kPath, kInterface, "ActionInvoked", this, SLOT(actionInvoked(uint, QString)));
  bus.connect(QString(), kPath, kInterface, "NotificationClosed", this, SLOT(closed(uint, uint)));
}

Notifier::~Notifier() { Stop(); }

void Notifier::Stop() {
  cancel_();
  lookups_.waitForDone();
}

void Notifier::SetWindowActive(bool active) {
  if (active_.exchange(active) && !active) awaySince_ = Time::Now().Unix();
}

void Notifier::Event(const std::string& name, const std::string& dataJSON) {
  constexpr std::string_view kPrefix = "zelvo:";
  if (!std::string_view(name).starts_with(kPrefix)) return;
  const std::string type = name.substr(kPrefix.size());
  if (type != core::event_type::kJob && type != core::event_type::kJobGone && type != core::event_type::kBoxes) return;
  auto v = json::Parse(dataJSON);
  if (!v || !v->is_object()) return;
  const std::string id = str(*v, "id"), box = str(*v, "boxId");

  if (type == core::event_type::kJob) {
    // A change of state is told once: a job that stays failed, or keeps
    // waiting for the sign-in, gives no second notification.
    using core::JobState;
    const auto stateName = [](JobState s) { return std::string(core::JobStateName(s)); };
    const std::string state = str(*v, "state");
    const std::string now = state == stateName(JobState::Waiting) ? state + "/" + str(*v, "wait") : state;
    std::string& before = jobState_[id];
    const bool changed = before != now;
    // Jobs loaded at start wait for the sign-in until the session is
    // restored; only a job that was under way and then waits for it tells.
    const bool underWay = before == stateName(JobState::Uploading) || before == stateName(JobState::Verifying) ||
                          before == stateName(JobState::Finishing);
    before = now;
    if (!changed || !opts_.Enabled() || active_) return;
    if (state == stateName(JobState::Failed)) {
      std::string message;
      if (auto e = v->find("error"); e != v->end() && e->is_object()) message = str(*e, "message");
      if (message.empty()) return;
      post(box + "/failed", box, "Upload mislukt", q(str(*v, "name") + ": " + message), true);
    } else if (underWay && now == stateName(JobState::Waiting) + "/" + std::string(core::wait_reason::kSignIn)) {
      post(box + "/signin", box, "Inloggen nodig",
           "Log opnieuw in bij Zelvo om je uploads verder te laten gaan.", true);
    }
    return;
  }
  if (type == core::event_type::kJobGone) {
    jobState_.erase(id);
    bool done = false;
    if (auto d = v->find("done"); d != v->end() && d->is_boolean()) done = d->get<bool>();
    if (done && !box.empty() && opts_.Enabled() && !active_) lookupBox(box, true);
    return;
  }
  // A box changed: it may have been shared.
  if (!box.empty() && opts_.Enabled() && !active_) lookupBox(box, false);
}

void Notifier::lookupBox(const std::string& boxID, bool uploadsDone) {
  if (!opts_.Core) return;
  lookups_.start([this, boxID, uploadsDone] {
    core::Core& eng = *opts_.Core;
    if (uploadsDone) {
      // The box's last upload: no other job of it left in the queue.
      auto jobs = eng.Jobs(ctx_);
      if (!jobs) return;
      for (const auto& j : *jobs) {
        if (j.BoxID == boxID) return;
      }
    }
    auto boxes = eng.ListBoxes(ctx_);
    if (!boxes) return;
    for (const auto& b : *boxes) {
      if (b.ID != boxID) continue;
      const bool shared = b.Status == core::box_status::kShared;
      // Told once: a box seen unshared before, or, first seen now, whose
      // link was shared while the window was away (a share the user
      // started and then turned away from; the service's time has whole
      // seconds).
      bool newlyShared = false;
      {
        std::lock_guard lk(mu_);
        auto it = sharedSeen_.find(boxID);
        newlyShared = it == sharedSeen_.end() ? b.SharedAt && b.SharedAt->Unix() >= awaySince_.load() : !it->second;
        sharedSeen_[boxID] = shared;
      }
      if (uploadsDone && b.Status == core::box_status::kOpen) {
        post(boxID + "/ready", boxID, q("Pakket voor " + b.RecipientEmail + " is klaar om te delen"),
             "Alle bestanden zijn geüpload. Open het pakket om de link te delen.", true);
      } else if (!uploadsDone && shared && newlyShared) {
        post(boxID + "/shared", boxID, q("Link gedeeld met " + b.RecipientEmail),
             "De ontvanger kan de bestanden nu downloaden.", true);
      }
      return;
    }
  });
}

void Notifier::post(std::string key, std::string boxID, QString summary, QString body, bool openAction) {
  QMetaObject::invokeMethod(
      this,
      [this, key = std::move(key), boxID = std::move(boxID), summary = std::move(summary), body = std::move(body),
       openAction] {
        // Looked at again when it would show: the window may have come up
        // since the event, or the setting gone off.
        if (!opts_.Enabled() || (opts_.WindowActive && opts_.WindowActive())) return;
        next_[key] = Pending{boxID, summary, body, openAction};
        if (!sending_.contains(key)) send(key);
      },
      Qt::QueuedConnection);
}

void Notifier::send(const std::string& key) {
  auto it = next_.find(key);
  if (it == next_.end()) return;
  Pending p = std::move(it->second);
  next_.erase(it);
  sending_.insert(key);

  uint replaces = 0;
  if (auto old = ids_.find(key); old != ids_.end()) replaces = old->second;
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Notify");
  QStringList actions;
  if (p.openAction) actions << "default" << "Openen";
  QVariantMap hints;
  hints["desktop-entry"] = QString("zelvo-desktop");
  call << QString("Zelvo") << replaces << QString("zelvo-desktop") << p.summary << p.body << actions << hints
       << int(-1);
  auto* watch = new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
  connect(watch, &QDBusPendingCallWatcher::finished, this, [this, key, box = p.boxID](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    sending_.erase(key);
    QDBusPendingReply<uint> reply = *w;
    if (reply.isError()) {
      // No service on this desktop (or one that refuses): the program goes
      // on without notifications.
      if (!absentLogged_) {
        opts_.Logger.Info("geen meldingen: de meldingendienst antwoordt niet",
                          {{"err", reply.error().message().toStdString()}});
        absentLogged_ = true;
      }
    } else {
      absentLogged_ = false;
      const uint id = reply.value();
      if (auto old = ids_.find(key); old != ids_.end() && old->second != id) shown_.erase(old->second);
      ids_[key] = id;
      shown_[id] = Shown{key, box};
    }
    // Content that came while the call was on its way replaces it now.
    if (next_.contains(key)) send(key);
  });
}

void Notifier::actionInvoked(uint id, const QString& action) {
  auto it = shown_.find(id);
  if (it == shown_.end()) return;
  if (action == "default" && opts_.Open) opts_.Open(it->second.boxID);
}

void Notifier::closed(uint id, uint) {
  auto it = shown_.find(id);
  if (it == shown_.end()) return;
  ids_.erase(it->second.key);
  shown_.erase(it);
}

}  // namespace zelvo::desktop
