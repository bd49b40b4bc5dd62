// Faults that tests switch on in the development service: error answers
// for a share of the requests on chosen routes (with Retry-After), storage
// refusing credentials issued before the fault until the client registers
// again, delays, and completions that find chunks missing. Sampling uses a
// seeded generator, so one request sequence always meets the same faults.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace zelvo::devserver {

// The route names faults are aimed at.
extern const std::vector<std::string_view> kRoutes;

struct FaultRule {
  std::string route;           // a name of kRoutes, "group.*" or "*"
  int status = 0;              // answer with this status instead (400 to 599)
  std::string code;            // error code of that answer; derived from the status when empty
  std::string retryAfter;      // Retry-After of that answer
  double rate = 1;             // share of the matching requests that meet the fault
  int64_t times = 0;           // how often it fires at most; 0 for no bound
  int64_t after = 0;           // matching requests let through before it starts
  int64_t delayMs = 0;         // wait this long before answering
  bool untilRenewed = false;   // storage: only credentials issued before the rule
  std::vector<int64_t> incomplete;  // files.complete: chunks to lose first

  // Kept while the rule is switched on.
  int64_t seen = 0;
  int64_t fired = 0;
  uint64_t serialLimit = 0;  // untilRenewed: credentials below this serial
};

// Where in handling a request a rule is looked at.
enum class Stage {
  Request,   // before the route's work: status and delay rules
  Storage,   // after the credential of a storage request is known
  Complete,  // inside a completion
};

struct FaultEffect {
  int status = 0;  // 0: go on handling
  std::string code;
  std::string retryAfter;
  std::vector<int64_t> forget;
};

// The error code a fault answers with when its rule names none.
std::string DefaultFaultCode(int status);

class Faults {
 public:
  // Replaces all rules with those of `doc` ({"seed": n, "faults": [...]});
  // `serialNow` is the serial of the next credential the store issues.
  Err Set(const json::Value& doc, uint64_t serialNow);
  void Clear();
  // The rules with their counters, in the form Set reads (plus "fired").
  json::Ordered Describe() const;

  // Decides the faults one request meets at `stage` and waits their delays
  // (without holding the lock). `serial` is the request's credential.
  FaultEffect Take(std::string_view route, Stage stage, uint64_t serial = 0);

 private:
  mutable std::mutex mu_;
  std::vector<FaultRule> rules_;  // guarded by mu_
  uint64_t seed_ = 1;             // guarded by mu_
  std::mt19937_64 rng_{1};        // guarded by mu_
};

// Parses the compact form of one rule from the command line,
// "route=storage.block,status=503,rate=0.2,retryAfter=1", into the JSON
// object that Faults::Set reads. Lists (incomplete) separate with ":".
Result<json::Value> ParseFaultRule(std::string_view text);

}  // namespace zelvo::devserver
