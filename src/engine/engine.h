// The engine: the one implementation of core::Core. It owns the state of
// server, account, box keys, offers and the upload queue, and publishes
// events through its dispatcher.
#pragma once

#include <atomic>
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
#include "secret/store.h"

namespace zelvo::engine {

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
};

class Engine;
Result<std::shared_ptr<Engine>> NewWithHooks(Hooks hooks, Options opts);

class Engine final : public core::Core, public std::enable_shared_from_this<Engine> {
 public:
  ~Engine() override;

  Err Start(const Context& ctx) override;
  Err Close(const Context& ctx) override;
  Result<core::Status> Status(const Context& ctx) override;
  std::function<void()> Subscribe(std::function<void(const core::Event&)> handler) override;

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
  Result<core::Offer> OfferPaths(const Context& ctx, const core::OfferOrigin& origin,
                                 const std::vector<std::string>& paths) override;
  Result<core::Offer> OfferURL(const Context& ctx, const std::string& link) override;
  Result<std::vector<core::Offer>> Offers(const Context& ctx) override;
  Result<core::Offer> DescribeOffer(const Context& ctx, const std::string& offerID) override;
  Err DiscardOffer(const Context& ctx, const std::string& offerID) override;
  Result<core::AddResult> AcceptOffer(const Context& ctx, const std::string& offerID,
                                      const std::string& boxID) override;

  // Helpers the other engine parts use.
  Err usable();
  void emit(std::string_view type, core::EventData payload);
  core::Status statusLocked();  // caller holds mu_
  void setOnline(bool value);
  std::string userAgent() const;
  // The host part (with port) of the current service origin, or empty;
  // read on every HTTP response, from any thread.
  std::string serverHost() const;

 private:
  friend Result<std::shared_ptr<Engine>> NewWithHooks(Hooks hooks, Options opts);
  Engine(Hooks hooks, Options opts);

  void setServerLocked(const std::string& address);
  Err pending();  // operations whose machinery is not in this build yet

  const Options opts_;
  const Hooks hooks_;
  const log::Logger log_;
  const std::function<Time()> now_;
  dispatcher ev_;
  std::atomic<std::shared_ptr<const std::string>> serverHost_;
  Context bg_;
  CancelFunc bgCancel_;
  WaitGroup bgWG_;

  std::mutex srvMu_;  // building the server connection, changing the address
  std::mutex addMu_;  // guards boxLocks_
  std::map<std::string, std::shared_ptr<std::mutex>> boxLocks_;  // guarded by addMu_

  std::mutex mu_;
  bool started_ = false;                        // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
  std::function<void()> unlock_;                // guarded by mu_
  std::string serverURL_;                       // guarded by mu_
  Err serverErr_;                               // guarded by mu_
  std::optional<core::Error> connectErr_;       // guarded by mu_
  std::string loopOrigin_;                      // guarded by mu_
  config disk_;                                 // guarded by mu_
  std::optional<core::Account> account_;        // guarded by mu_
  bool online_ = false;                         // guarded by mu_
  core::GraphState graph_;                      // guarded by mu_
  core::FilesState files_;                      // guarded by mu_
  std::map<std::string, core::Offer> offers_;   // guarded by mu_
  std::vector<std::string> offerSeq_;           // guarded by mu_
  std::set<std::string> confirmed_;             // guarded by mu_
  std::map<std::string, std::string> keys_;     // guarded by mu_; box id to key bytes
  int64_t resumed_ = 0;                         // guarded by mu_
};

// Ids of boxes, files and offers: lower-case version 4 UUID text.
Result<std::string> newID();
Err checkID(std::string_view id);

}  // namespace zelvo::engine
