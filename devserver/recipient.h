// The recipient's proof of address in the development service: a one-time
// code "mailed" by writing it to the service's log (and handing it to tests
// on a development endpoint), then a short-lived session for reading one
// shared box. Kept in memory only: a restart asks for a new code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/log.h"
#include "base/time.h"

namespace zelvo::devserver {

inline constexpr std::chrono::minutes kCodeTTL{10};
inline constexpr std::chrono::minutes kSessionTTL{30};
inline constexpr std::chrono::minutes kLockout{15};
inline constexpr int kMaxWrongCodes = 3;

struct CodeCheck {
  enum class Outcome { Accepted, Wrong, Expired, Missing, Locked } outcome = Outcome::Missing;
  std::string token;           // Accepted: the session's bearer token
  Time expiresAt;              // Accepted: the session's end; Locked: the lock's end
  int attemptsLeft = 0;        // Wrong
};

class RecipientGate {
 public:
  explicit RecipientGate(log::Logger log) : log_(std::move(log)) {}

  // A new code for the box's recipient, replacing an earlier one; its
  // expiry. Refused with 429 "locked" while too many wrong codes lock the box.
  Result<Time> IssueCode(const std::string& boxId, const std::string& recipient, Time now);
  CodeCheck Check(const std::string& boxId, std::string_view code, Time now);
  // Whether `token` is a live session for the box.
  bool Allowed(const std::string& boxId, std::string_view token, Time now);

  struct Issued {
    std::string code;
    Time expiresAt;
  };
  // The live code of a box, for tests (the development "mailbox").
  std::optional<Issued> LiveCode(const std::string& boxId, Time now);

 private:
  struct Access {
    std::string code;  // empty when none is live
    Time codeExpires;
    int wrong = 0;
    std::optional<Time> lockedUntil;
  };
  struct Session {
    std::string boxId;
    Time expiresAt;
  };
  bool lockedLocked(Access& a, Time now);

  log::Logger log_;
  std::mutex mu_;
  std::map<std::string, Access> access_;      // by box id; guarded by mu_
  std::map<std::string, Session> sessions_;   // by SHA-256 of the token; guarded by mu_
};

}  // namespace zelvo::devserver
