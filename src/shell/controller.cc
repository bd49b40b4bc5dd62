#include "shell/controller.h"

#include <chrono>
#include <variant>

#include "core/records_json.h"
#include "launch/launch.h"
#include "shell/reply.h"
#include "shell/uploadlimit.h"

namespace zelvo::shell {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDefaultWindow = 400ms;
constexpr size_t kMaxPending = 10;
constexpr std::string_view kEventPrefix = "zelvo:";

core::Error startFailed() {
  return core::Error{std::string(core::code::kInternal), "Zelvo kon niet starten.", false};
}

// The totals of a job list as the first tray state shows them, before the
// engine's own "totals" event: every job counts towards the bytes.
core::Totals totalsOf(const std::vector<core::Job>& jobs) {
  core::Totals t;
  for (const auto& j : jobs) {
    switch (j.State) {
      case core::JobState::Queued:
      case core::JobState::Uploading:
      case core::JobState::Verifying:
      case core::JobState::Finishing:
        t.Active++;
        break;
      case core::JobState::Waiting:
        t.Waiting++;
        break;
      case core::JobState::Paused:
        t.Paused++;
        break;
      case core::JobState::Failed:
        t.Failed++;
        break;
      case core::JobState::Done:
        break;
    }
    t.SentBytes += j.SentBytes;
    t.TotalBytes += j.Size;
  }
  return t;
}

}  // namespace

std::shared_ptr<Controller> NewController(Options opts) {
  if (opts.Platform.empty()) opts.Platform = "linux";
  return std::shared_ptr<Controller>(new Controller(std::move(opts)));
}

Controller::Controller(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.Logger ? *opts_.Logger : log::Logger::Discard()),
      batcher_(opts_.BatchWindow > Duration::zero() ? opts_.BatchWindow : kDefaultWindow,
               [this](std::vector<std::string> paths) { offerPaths(std::move(paths)); }) {
  auto [ctx, cancel] = WithCancel(Background());
  ctx_ = std::move(ctx);
  stopCtx_ = std::move(cancel);
  settings_ = LoadSettings(opts_.DataDir);
  ApplyUploadLimit(LoadUploadLimit(opts_.DataDir));
}

Controller::~Controller() {
  // A host that never shut down: stop what refers to this object before
  // the members go. The batcher first, since its flush reaches the lock.
  batcher_.Stop();
  std::function<void()> unsub;
  {
    MutexLock lk(mu_);
    closing_ = true;
    unsub.swap(unsub_);
  }
  cond_.notify_all();
  if (unsub) unsub();
  for (std::thread* t : {&launches_, &pump_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // the last reference was dropped on this very thread, which ends next
    } else {
      t->join();
    }
  }
  stopCtx_();
}

void Controller::Start() {
  {
    MutexLock lk(mu_);
    if (startCalled_) return;
    startCalled_ = true;
  }
  // The pump keeps the controller alive, so that a host whose Emit never
  // returns cannot leave it running on a destroyed object.
  pump_ = std::thread([self = shared_from_this()] { self->pump(); });

  auto finish = [this] {
    {
      MutexLock lk(mu_);
      started_ = true;
      if (waiting_.empty()) {
        launchesLive_ = true;
      } else {
        launches_ = std::thread([this] { drainLaunches(); });
      }
    }
    cond_.notify_all();
  };

  core::Core* eng = opts_.Core.get();
  if (!eng) {
    core::Error f = opts_.BuildErr ? toError(opts_.BuildErr) : startFailed();
    log_.Error("de kern is niet gebouwd", {{"code", f.Code}});
    {
      MutexLock lk(mu_);
      fatal_ = std::move(f);
    }
    finish();
    return;
  }

  // Subscribed before the engine starts, so no event of the start is lost.
  auto unsub = eng->Subscribe([this](const core::Event& ev) { enqueue(ev); });
  {
    MutexLock lk(mu_);
    unsub_ = std::move(unsub);
  }

  if (Err err = eng->Start(ctx_)) {
    core::Error f = toError(err);
    log_.Error("de kern start niet", {{"code", f.Code}});
    {
      MutexLock lk(mu_);
      fatal_ = std::move(f);
    }
    finish();
    return;
  }

  if (opts_.Register) {
    if (Err err = opts_.Register(Settings().ExplorerMenu)) {
      log_.Warn("registratie in het systeem mislukt", {{"err", err}});
    }
  }

  if (auto jobs = eng->Jobs(ctx_)) {
    core::Totals t = totalsOf(*jobs);
    MutexLock lk(mu_);
    // The engine's own totals event, once one arrived, knows better than
    // the list read here.
    if (!totalsQueued_) {
      totals_ = t;
      queue_.push_back(outgoing{.tray = true});
      cond_.notify_all();
    }
  }
  finish();
}

void Controller::Shutdown(const Context& ctx) {
  {
    MutexLock lk(mu_);
    if (shutDown_) return;
    shutDown_ = true;
    if (!startCalled_) {
      // Never started: nothing runs, but bridge calls waiting for the start
      // must not wait for ever.
      startCalled_ = true;
      started_ = true;
      fatal_ = startFailed();
      cond_.notify_all();
      return;
    }
  }
  {
    MutexLock lk(mu_);
    cond_.wait(lk, [this]() REQUIRES(mu_) { return started_; });
  }
  batcher_.Stop();
  std::function<void()> unsub;
  {
    MutexLock lk(mu_);
    unsub.swap(unsub_);
  }
  if (unsub) unsub();
  if (opts_.Core) {
    if (Err err = opts_.Core->Close(ctx)) log_.Warn("de kern sluit niet netjes", {{"err", err}});
  }
  stopCtx_();
  if (launches_.joinable()) launches_.join();
  {
    MutexLock lk(mu_);
    closing_ = true;
  }
  cond_.notify_all();
  bool done;
  {
    MutexLock lk(mu_);
    done = ctx.Wait(cond_, lk, [this]() REQUIRES(mu_) { return pumpDone_; });
  }
  if (done) {
    pump_.join();
    return;
  }
  // The host stopped taking events. What is still queued is dropped; the
  // pump holds its own reference and ends when the host's call returns.
  size_t dropped;
  {
    MutexLock lk(mu_);
    abandoned_ = true;
    dropped = queue_.size();
    queue_.clear();
  }
  log_.Warn("gebeurtenissen niet afgeleverd", {{"err", ctx.Error()}, {"count", dropped}});
  pump_.detach();
}

void Controller::enqueue(const core::Event& ev) {
  {
    MutexLock lk(mu_);
    // The engine's notices of the start ("1 upload hervat.") come before
    // the page listens: hold them with ours until the page takes them.
    if (ev.Type == core::event_type::kNotice && !ready_) {
      const auto* n = std::get_if<core::Notice>(&ev.Data);
      if (n && pending_.size() < kMaxPending) pending_.push_back(*n);
      return;
    }
    if (ev.Type == core::event_type::kTotals) totalsQueued_ = true;
    queue_.push_back(outgoing{.event = ev});
  }
  cond_.notify_all();
}

void Controller::push(outgoing item) {
  {
    MutexLock lk(mu_);
    queue_.push_back(std::move(item));
  }
  cond_.notify_all();
}

void Controller::pump() {
  for (;;) {
    outgoing item;
    {
      MutexLock lk(mu_);
      cond_.wait(lk, [this]() REQUIRES(mu_) { return !queue_.empty() || closing_; });
      if (queue_.empty() || abandoned_) {
        pumpDone_ = true;
        cond_.notify_all();
        return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    Host* h = opts_.Host.get();
    if (item.event) {
      const core::Event& ev = *item.event;
      if (ev.Type == core::event_type::kTotals) {
        if (const auto* t = std::get_if<core::Totals>(&ev.Data)) setTotals(*t);
      }
      if (h) h->Emit(std::string(kEventPrefix) + ev.Type, json::Encode(core::ToJSON(ev.Data)));
    } else if (item.tray) {
      if (h) h->Tray(TrayFor(Totals()));
    } else if (h) {
      h->Emit(item.name, item.data);
    }
  }
}

void Controller::setTotals(const core::Totals& t) {
  {
    MutexLock lk(mu_);
    totals_ = t;
  }
  if (Host* h = opts_.Host.get()) h->Tray(TrayFor(t));
}

core::Totals Controller::Totals() const {
  MutexLock lk(mu_);
  return totals_;
}

shell::Settings Controller::Settings() const {
  MutexLock lk(mu_);
  return settings_;
}

std::optional<core::Error> Controller::fatalError(const Context& ctx) {
  MutexLock lk(mu_);
  if (!ctx.Wait(cond_, lk, [this]() REQUIRES(mu_) { return started_; })) {
    return core::Error{std::string(core::code::kOffline), "Zelvo is nog niet klaar met starten. Probeer het opnieuw.",
                       true};
  }
  return fatal_;
}

std::vector<core::Notice> Controller::takeNotices() {
  MutexLock lk(mu_);
  ready_ = true;
  std::vector<core::Notice> out;
  out.swap(pending_);
  return out;
}

std::pair<shell::Settings, Err> Controller::saveSettings(const std::function<void(shell::Settings&)>& change) {
  shell::Settings next;
  {
    MutexLock lk(mu_);
    next = settings_;
    if (change) change(next);
    settings_ = next;
  }
  Err err = SaveSettings(opts_.DataDir, next);
  return {next, err};
}

void Controller::notify(std::string_view level, std::string_view code, std::string_view message) {
  core::Notice n{std::string(level), std::string(code), std::string(message)};
  {
    MutexLock lk(mu_);
    if (!ready_) {
      if (pending_.size() < kMaxPending) pending_.push_back(std::move(n));
      return;
    }
    // Live notices go through the pump, behind the events before them.
    queue_.push_back(outgoing{.name = "zelvo:notice", .data = json::Encode(core::ToJSON(n))});
  }
  cond_.notify_all();
}

void Controller::notifyError(const core::Error& e) { notify(core::notice_level::kError, e.Code, e.Message); }

void Controller::showWindow() {
  if (Host* h = opts_.Host.get()) h->ShowWindow();
}

CloseAction Controller::OnWindowClose() {
  shell::Settings next;
  {
    MutexLock lk(mu_);
    if (totals_.Active + totals_.Waiting <= 0) return CloseAction::Quit;
    if (!settings_.CloseToTray) return CloseAction::Ask;
    if (settings_.TrayHintShown) return CloseAction::Hide;
    // Set under the lock, so that two closes at once show the hint once.
    settings_.TrayHintShown = true;
    next = settings_;
  }
  if (Err err = SaveSettings(opts_.DataDir, next)) {
    log_.Warn("instellingen niet bewaard", {{"err", err}});
  }
  return CloseAction::HideAndHint;
}

bool Controller::QuitNeedsConfirm() const {
  MutexLock lk(mu_);
  return totals_.Active + totals_.Waiting > 0;
}

void Controller::PauseAll() {
  core::Core* eng = opts_.Core.get();
  if (auto f = fatalError(ctx_); f || !eng) return notifyError(f ? *f : startFailed());
  if (Err err = eng->PauseAll(ctx_)) notifyError(toError(err));
}

void Controller::ResumeAll() {
  core::Core* eng = opts_.Core.get();
  if (auto f = fatalError(ctx_); f || !eng) return notifyError(f ? *f : startFailed());
  if (Err err = eng->ResumeAll(ctx_)) notifyError(toError(err));
}

void Controller::whenStarted(std::function<void()> fn) {
  {
    MutexLock lk(mu_);
    if (!launchesLive_) {
      waiting_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Controller::drainLaunches() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      MutexLock lk(mu_);
      if (waiting_.empty()) {
        // Only now may later launches run at once: until here they queue
        // behind the early ones, so none overtakes another.
        launchesLive_ = true;
        return;
      }
      batch.swap(waiting_);
    }
    for (auto& fn : batch) fn();
  }
}

void Controller::HandleLaunch(const std::vector<std::string>& args) {
  whenStarted([this, args] { handleLaunchNow(args); });
}

void Controller::HandleURL(const std::string& link) {
  whenStarted([this, link] { handleURLNow(link); });
}

void Controller::HandlePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> kept;
  for (const auto& p : paths) {
    if (launch::IsAbsolute(p)) kept.push_back(p);
  }
  if (kept.empty()) return;
  whenStarted([this, kept = std::move(kept)] { batcher_.Add(kept); });
}

void Controller::HandleDrop(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  json::Ordered data = json::Ordered::object();
  data["paths"] = json::StringList(paths);
  push(outgoing{.name = "shell:drop", .data = json::Encode(data)});
}

void Controller::handleLaunchNow(const std::vector<std::string>& args) {
  auto parsed = launch::parse(args, launch::IsAbsolute);
  if (!parsed) {
    showWindow();
    notify(core::notice_level::kError, core::code::kInvalidInput, "Zelvo kon niet openen wat werd aangeboden.");
    return;
  }
  if (!parsed->link.empty()) return handleURLNow(parsed->link);
  if (!parsed->paths.empty()) return batcher_.Add(parsed->paths);
  showWindow();
}

void Controller::handleURLNow(const std::string& link) {
  showWindow();
  if (!launch::IsHandoffLink(link)) {
    notify(core::notice_level::kError, core::code::kInvalidDurizud, "Deze koppeling is ongeldig.");
    return;
  }
  core::Core* eng = opts_.Core.get();
  if (auto f = fatalError(ctx_); f || !eng) return notifyError(f ? *f : startFailed());
  // On success the engine announces the offer with its own event.
  if (auto offer = eng->OfferURL(ctx_, link); !offer) notifyError(toError(offer.error()));
}

void Controller::offerPaths(std::vector<std::string> paths) {
  showWindow();
  core::Core* eng = opts_.Core.get();
  if (auto f = fatalError(ctx_); f || !eng) return notifyError(f ? *f : startFailed());
  auto offer = eng->OfferPaths(ctx_, std::string(core::offer_origin::kShell), paths);
  if (!offer) notifyError(toError(offer.error()));
}

}  // namespace zelvo::shell
