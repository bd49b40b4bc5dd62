// Core is the one set of operations through which the shell drives the
// engine. Every failure it returns carries a core::Error record (see
// AsError); the engine never returns an error of another kind from these.
//
// Thread contract: every operation may be called from any thread, several
// at once. Each returns when done or when its context ends; one that waits
// on the user (the browser of a sign-in, a prompt of the keyring) holds up
// no other call, and CancelSignIn ends it from any thread. Events reach a
// handler on the engine's one delivery thread, in the order they were
// emitted, with no lock of the engine held, so a handler may call back in
// (even to end its own subscription). Ending a subscription from another
// thread waits until a delivery to it that is under way has returned.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "core/enums.h"
#include "core/error.h"
#include "core/records.h"

namespace zelvo::core {

class Core {
 public:
  virtual ~Core() = default;

  // Engine frame.
  virtual Err Start(const Context& ctx) = 0;
  // Always gives no error; the result keeps the operations uniform.
  virtual Err Close(const Context& ctx) = 0;
  virtual Result<core::Status> Status(const Context& ctx) = 0;
  // Delivers every later event to `handler`; calling the returned function
  // ends the subscription.
  virtual std::function<void()> Subscribe(std::function<void(const Event&)> handler) = 0;

  // Server connection.
  virtual Result<core::Status> SetServer(const Context& ctx, const std::string& address) = 0;
  virtual Result<core::Status> Reconnect(const Context& ctx) = 0;

  // Sign-in.
  virtual Err SignIn(const Context& ctx) = 0;
  virtual Err SignInDev(const Context& ctx, const std::string& email) = 0;
  virtual void CancelSignIn() = 0;
  virtual Err SignOut(const Context& ctx) = 0;
  virtual Err Reauthenticate(const Context& ctx) = 0;
  virtual Err GrantFiles(const Context& ctx) = 0;

  // Boxes.
  virtual Result<std::vector<Box>> ListBoxes(const Context& ctx) = 0;
  virtual Result<Box> CreateBox(const Context& ctx, const NewBox& box) = 0;
  virtual Result<BoxDetail> OpenBox(const Context& ctx, const std::string& boxID) = 0;
  virtual Result<BoxDetail> SetDescription(const Context& ctx, const std::string& boxID,
                                           const std::string& description) = 0;
  virtual Result<BoxDetail> RemoveFile(const Context& ctx, const std::string& boxID,
                                       const std::string& fileID) = 0;
  virtual Err DeleteBox(const Context& ctx, const std::string& boxID) = 0;
  virtual Result<KeyCleanup> CleanupKeys(const Context& ctx) = 0;

  // Sharing.
  virtual Result<Box> Share(const Context& ctx, const std::string& boxID) = 0;
  virtual Result<std::string> ShareLink(const Context& ctx, const std::string& boxID) = 0;
  virtual Err CopyShareLink(const Context& ctx, const std::string& boxID) = 0;
  virtual Err SendShareMail(const Context& ctx, const std::string& boxID, const std::string& recipient) = 0;
  virtual Err FinishShare(const Context& ctx, const std::string& boxID, bool force) = 0;
  virtual Result<Box> Revoke(const Context& ctx, const std::string& boxID) = 0;

  // Upload jobs.
  virtual Result<std::vector<Job>> Jobs(const Context& ctx) = 0;
  virtual Err PauseJob(const Context& ctx, const std::string& jobID) = 0;
  virtual Err ResumeJob(const Context& ctx, const std::string& jobID) = 0;
  virtual Err PauseAll(const Context& ctx) = 0;
  virtual Err ResumeAll(const Context& ctx) = 0;
  virtual Result<Job> RestartJob(const Context& ctx, const std::string& jobID) = 0;

  // What the desktop learns of the machine: the network came back or
  // changed; the machine is about to sleep (true) or woke up (false).
  // Safe from any thread, before Start and after Close too; they never wait
  // for the network.
  virtual void NetworkChanged() = 0;
  virtual void PrepareForSleep(bool sleeping) = 0;

  // Offers.
  virtual Result<Offer> OfferPaths(const Context& ctx, const OfferOrigin& origin,
                                   const std::vector<std::string>& paths) = 0;
  virtual Result<Offer> OfferURL(const Context& ctx, const std::string& link) = 0;
  virtual Result<std::vector<Offer>> Offers(const Context& ctx) = 0;
  virtual Result<Offer> DescribeOffer(const Context& ctx, const std::string& offerID) = 0;
  virtual Err DiscardOffer(const Context& ctx, const std::string& offerID) = 0;
  virtual Result<AddResult> AcceptOffer(const Context& ctx, const std::string& offerID,
                                        const std::string& boxID) = 0;
};

}  // namespace zelvo::core
