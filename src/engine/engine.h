// The engine: the one implementation of core::Core. It owns the state of
// server, account, box keys, offers and the upload queue, and publishes
// events through its dispatcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/core.h"
#include "engine/config.h"
#include "engine/dispatcher.h"
#include "api/records.h"
#include "durizud/handoff.h"
#include "graph/drive.h"
#include "queue/manager.h"
#include "kistcrypto/kistcrypto.h"
#include "net/http.h"
#include "secret/store.h"

namespace zelvo::api {
struct Error;
}

namespace zelvo::engine {

struct server;

// Given at construction and copied into the engine.
struct Options {
  std::string Version;
  std::string DataDir;           // absolute
  std::string DefaultServerURL;  // when neither policy nor configuration names one
  std::string PolicyServerURL;   // fixed by the organisation; wins and cannot be changed
  std::shared_ptr<secret::Store> Secrets;
  std::function<Err(const std::string& url)> OpenBrowser;
  std::function<Err(const std::string& text)> Clipboard;
  bool AllowDev = false;
  std::shared_ptr<net::Transport> HTTP;  // absent: the engine builds its own
  std::optional<log::Logger> Logger;  // absent: JSON lines on standard error
  std::function<Time()> Now;          // absent: the system clock
};

// Test hooks; the program passes all of them empty.
struct Hooks {
  std::function<void()> BlockConfirmed;
  Duration Backoff{0};
  Duration MaxBackoff{0};
  Duration RetryInterval{0};
  Duration ConnectBackoff{0};
  std::function<void()> ConnectLoopEnded;  // the background connect loop has stopped trying
};

class Engine;
Result<std::shared_ptr<Engine>> NewWithHooks(Hooks hooks, Options opts);

// A box as loaded: the service's record, the decrypted manifest and the
// manifest version the manifest request returned (0: none stored).
struct loadedBox {
  api::Box box;
  kistcrypto::Manifest manifest;
  int64_t version = 0;
};

// A manifest with the version it is stored under.
struct versionedManifest {
  kistcrypto::Manifest manifest;
  int64_t version = 0;
};

// A change to a manifest: gets a private copy, reports whether it changed it.
using manifestChange = std::function<bool(kistcrypto::Manifest&)>;

// One pending offer as the engine keeps it.
struct offer {
  core::Offer view;            // what callers see (as copies)
  durizud::Handoff handoff;    // SharePoint offers only
  std::vector<graph::Item> remote;  // after a SharePoint description: one per item id
};

class Engine final : public core::Core, public queue::Host, public std::enable_shared_from_this<Engine> {
 public:
  ~Engine() override;

  Err Start(const Context& ctx) override;
  Err Close(const Context& ctx) override;
  Result<core::Status> Status(const Context& ctx) override;
  std::function<void()> Subscribe(std::function<void(const core::Event&)> handler) override;
  // Waits until every event emitted before the call has been delivered, or
  // `limit` has passed; whether they were. A subscription made after it
  // sees only later events (one made before may get earlier ones, since an
  // event goes to whoever is subscribed when its turn comes).
  bool SettleEvents(std::chrono::milliseconds limit);

  Result<core::Status> SetServer(const Context& ctx, const std::string& address) override;
  Result<core::Status> Reconnect(const Context& ctx) override;
  Err SignIn(const Context& ctx) override;
  Err SignInDev(const Context& ctx, const std::string& email) override;
  void CancelSignIn() override;
  Err SignOut(const Context& ctx) override;
  Err Reauthenticate(const Context& ctx) override;
  Err GrantFiles(const Context& ctx) override;
  Result<std::vector<core::Box>> ListBoxes(const Context& ctx) override;
  Result<core::Box> CreateBox(const Context& ctx, const core::NewBox& nb) override;
  Result<core::BoxDetail> OpenBox(const Context& ctx, const std::string& boxID) override;
  Result<core::BoxDetail> SetDescription(const Context& ctx, const std::string& boxID,
                                         const std::string& description) override;
  Result<core::BoxDetail> RemoveFile(const Context& ctx, const std::string& boxID,
                                     const std::string& fileID) override;
  Err DeleteBox(const Context& ctx, const std::string& boxID) override;
  Result<core::KeyCleanup> CleanupKeys(const Context& ctx) override;
  Result<core::Box> Share(const Context& ctx, const std::string& boxID) override;
  Result<std::string> ShareLink(const Context& ctx, const std::string& boxID) override;
  Err CopyShareLink(const Context& ctx, const std::string& boxID) override;
  Err SendShareMail(const Context& ctx, const std::string& boxID, const std::string& recipient) override;
  Err FinishShare(const Context& ctx, const std::string& boxID, bool force) override;
  Result<core::Box> Revoke(const Context& ctx, const std::string& boxID) override;
  Result<std::vector<core::Job>> Jobs(const Context& ctx) override;
  Err PauseJob(const Context& ctx, const std::string& jobID) override;
  Err ResumeJob(const Context& ctx, const std::string& jobID) override;
  Err PauseAll(const Context& ctx) override;
  Err ResumeAll(const Context& ctx) override;
  Result<core::Job> RestartJob(const Context& ctx, const std::string& jobID) override;
  void NetworkChanged() override;
  void PrepareForSleep(bool sleeping) override;
  Result<core::Offer> OfferPaths(const Context& ctx, const core::OfferOrigin& origin,
                                 const std::vector<std::string>& paths) override;
  Result<core::Offer> OfferURL(const Context& ctx, const std::string& link) override;
  Result<std::vector<core::Offer>> Offers(const Context& ctx) override;
  Result<core::Offer> DescribeOffer(const Context& ctx, const std::string& offerID) override;
  Err DiscardOffer(const Context& ctx, const std::string& offerID) override;
  Result<core::AddResult> AcceptOffer(const Context& ctx, const std::string& offerID,
                                      const std::string& boxID) override;

  // --- queue::Host: the box keys and sources of the upload queue.
  Result<kistcrypto::BoxKey> BoxKey(const Context& ctx, std::string_view boxID) override;
  Result<std::unique_ptr<queue::Source>> OpenSource(const Context& ctx, const queue::Header& h) override;
  Err Restart(const Context& ctx, const queue::Header& h) override;

 private:
  friend Result<std::shared_ptr<Engine>> NewWithHooks(Hooks hooks, Options opts);
  // What tests reach beyond Core (tests/engine/engine_peer.h).
  friend class EngineTestPeer;
  // The engine's parts that are classes of their own.
  friend class lateAPI;
  friend class driveSource;
  Engine(Hooks hooks, Options opts);

  // Helpers of the engine's parts (the files of src/engine).
  Err usable();
  void emit(std::string_view type, core::EventData payload);
  core::Status statusLocked() REQUIRES(mu_);
  void setOnline(bool value);
  std::string userAgent() const;
  // The host part (with port) of the current service origin, or empty;
  // read on every HTTP response, from any thread.
  std::string serverHost() const;
  // Failures of the layers below as engine error records (with their side
  // effects on the sign-in state), and the tables of the key store and
  // the SharePoint reader.
  Err fail(const Err& err);
  void observe(const core::Error& e);
  Err keyError(const Err& err);
  Err driveError(const Err& err);

  // The Microsoft 365 states, changed only while someone is signed in.
  void setGraph(const core::GraphState& value);
  void setFiles(const core::FilesState& value);
  // Forgets the signed-in account (the configuration file keeps it).
  void sessionLost();

  // The HTTP client of every service, Microsoft and storage request.
  const std::shared_ptr<net::Transport>& hc() const { return hc_; }

  // --- Server connection and connect loop.
  Result<std::shared_ptr<server>> ensureServer(const Context& ctx);
  void startConnectLoop();
  Err restore(const Context& ctx);
  void connectResult(const std::string& origin, const Err& err);

  // --- Sign-in.
  // usable, then the connection; fails with "not_signed_in" without account.
  Result<std::shared_ptr<server>> signedIn(const Context& ctx);
  Err afterSignIn(const Context& ctx, const std::shared_ptr<server>& srv);
  void signinEvent(const core::SignInPhase& phase, const Err& err);
  Err interactive(const Context& ctx, const std::shared_ptr<server>& srv, const std::string& purpose, bool files,
                  const std::string& loginHint);
  std::string email();

  // --- Boxes, box keys and manifests.
  std::shared_ptr<std::mutex> boxLock(const std::string& boxID);
  // A copy of the box key the caller wipes, from the cache or the key store.
  Result<kistcrypto::BoxKey> boxKey(const Context& ctx, const std::shared_ptr<server>& srv, const std::string& boxID);
  void dropKey(const std::string& boxID);
  Result<versionedManifest> loadManifest(const Context& ctx, const std::shared_ptr<server>& srv,
                                         const std::string& boxID, const kistcrypto::BoxKey& key);
  Result<loadedBox> load(const Context& ctx, const std::shared_ptr<server>& srv, const std::string& boxID,
                         const kistcrypto::BoxKey& key);
  Result<versionedManifest> mutate(const Context& ctx, const std::shared_ptr<server>& srv, const std::string& boxID,
                                   const kistcrypto::BoxKey& key, const manifestChange& change);
  core::BoxDetail detail(const core::KeyState& key, const loadedBox& lb);
  Result<core::BoxDetail> openBox(const Context& ctx, const std::shared_ptr<server>& srv, const std::string& boxID);
  // The service's create request, retried while the service gives no clear
  // answer, then settled by looking the box up (removing the stored key
  // when the box turns out not to exist).
  Result<api::Box> createRemote(const Context& ctx, const std::shared_ptr<server>& srv, const std::string& boxID,
                                const std::string& recipient, const Time& expiresAt);
  // The listed form of a box record of the service.
  static core::Box boxOf(const api::Box& b, const core::KeyState& key);

  // --- Sharing.
  void confirm(const std::string& boxID);
  // A share link with the connection and the box record it was made from.
  // The text holds the box key: whoever is done with it wipes it.
  struct shareLink {
    std::shared_ptr<server> srv;
    std::string text;
    api::Box box;
  };
  Result<shareLink> link(const Context& ctx, const std::string& boxID);

  // --- Upload jobs: restarts and the job-gone callback.
  Result<core::Job> restartJob(const Context& ctx, const queue::Header& h);
  void jobGone(const queue::Header& h, bool done);
  // The text a manifest entry keeps of a modification time: UTC with three
  // fractional digits and "Z", empty for the zero time. Duplicates are
  // found by comparing these texts, so every writer of an entry uses this.
  static std::string modifiedText(const Time& t);

  // --- Network changes (netchange.cc).
  enum class connectWake { elapsed, nudged, closing };
  // The connect loop's pause between tries. It ends early, with nudged,
  // when the network changed since `seen` (which it then brings up to date).
  connectWake connectWait(Duration pause, uint64_t& seen);
  uint64_t nudgesNow();
  // While signed in and offline: asks the service until it answers, so
  // that "online" comes back without waiting for the user's next action.
  void startOnlineLoop();
  // Signed in and offline: asks the service once, now (the user's "try now").
  void probeOnline(const Context& ctx);

  // --- Offers and acceptance.
  // The sweep loop of expired offers; runs until bg_ ends (started by Start).
  void offerJanitor();
  // Ends the offers received more than 30 minutes ago, announcing each.
  void expireOffers();
  // Registers an offer, pushing out the oldest beyond five; gives its view.
  core::Offer addOffer(offer o);
  enum class take { leave, remove };
  // A copy of the offer, also taken off the list with take::remove.
  std::optional<offer> takeOffer(const std::string& offerID, take how);
  // One local item as the file system shows it now; `limit` <= 0: none.
  static core::OfferItem describeLocal(int64_t index, const std::string& path, int64_t limit);
  // The connected service's largest file in bytes; 0 without a connection.
  int64_t maxFileBytes();
  Result<core::Offer> describeRemote(const Context& ctx, const std::string& offerID, const offer& o);


  // Gives the connection it dropped, for the caller to end its sign-in
  // once mu_ is released.
  std::shared_ptr<server> setServerLocked(const std::string& address) REQUIRES(mu_);
  void startOfferJanitor();
  std::shared_ptr<net::Transport> watch(std::shared_ptr<net::Transport> inner);
  void wipeKeysLocked() REQUIRES(mu_);

  const Options opts_;
  const Hooks hooks_;
  const log::Logger log_;
  const std::function<Time()> now_;
  std::shared_ptr<net::Transport> hc_;
  dispatcher ev_;
  std::atomic<std::shared_ptr<const std::string>> serverHost_;
  Context bg_;
  CancelFunc bgCancel_;
  WaitGroup bgWG_;

  // Lock order: srvMu_ before mu_, and the queue's own lock after mu_;
  // addMu_ and nudgeMu_ are taken alone.
  Mutex srvMu_;  // building the server connection, changing the address
  Mutex addMu_;
  std::map<std::string, std::shared_ptr<std::mutex>> boxLocks_ GUARDED_BY(addMu_);

  Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  std::function<void()> unlock_ GUARDED_BY(mu_);
  std::string serverURL_ GUARDED_BY(mu_);
  Err serverErr_ GUARDED_BY(mu_);
  std::optional<core::Error> connectErr_ GUARDED_BY(mu_);
  std::string loopOrigin_ GUARDED_BY(mu_);
  config disk_ GUARDED_BY(mu_);
  std::shared_ptr<server> srv_ GUARDED_BY(mu_);
  std::optional<core::Account> account_ GUARDED_BY(mu_);
  bool online_ GUARDED_BY(mu_) = false;
  core::GraphState graph_ GUARDED_BY(mu_);
  core::FilesState files_ GUARDED_BY(mu_);
  std::map<std::string, offer> offers_ GUARDED_BY(mu_);
  std::vector<std::string> offerSeq_ GUARDED_BY(mu_);
  std::set<std::string> confirmed_ GUARDED_BY(mu_);
  std::map<std::string, kistcrypto::BoxKey> keys_ GUARDED_BY(mu_);  // by box id
  int64_t resumed_ GUARDED_BY(mu_) = 0;

  // The upload queue, created once in Start, with the uploader role that
  // reaches whatever server connection is current.
  std::unique_ptr<queue::Uploader> late_;
  std::unique_ptr<queue::Manager> q_;  // set once in Start

  Mutex nudgeMu_;
  std::condition_variable_any nudgeCv_;
  uint64_t nudges_ GUARDED_BY(nudgeMu_) = 0;  // network changes so far
  bool onlineLoop_ GUARDED_BY(mu_) = false;   // the loop of startOnlineLoop runs
};

// The general translation table, and the service's.
Err translate(const Err& err);
Err fromAPI(const api::Error& e, const Err& cause);

// Checks a typed server address: its origin, https, or plain http on a
// loopback host when development is allowed.
Result<std::string> checkServer(std::string_view address, bool allowDev);

// Ids of boxes, files and offers: lower-case version 4 UUID text.
Result<std::string> newID();
Err checkID(std::string_view id);

}  // namespace zelvo::engine
