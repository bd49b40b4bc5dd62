// What the graph tests share: one stand-in with a signed-in user, a real
// HTTP client routed to it, quick tunings and a matcher for graph errors.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "graph/frame.h"
#include "graph/graph_standin.h"
#include "support/matchers.h"

namespace zelvo::graph {

using Route = standin::Route;
using standin::Fault;

// The real tunings with waits of milliseconds, so that retries do not slow
// the suite; the real tunings' waits are checked on their own.
inline constexpr tuning kQuickKeys{3, std::chrono::milliseconds(1), std::chrono::milliseconds(4),
                                   std::chrono::milliseconds(10), Duration::zero()};
inline constexpr tuning kQuickDrive{5, std::chrono::milliseconds(1), std::chrono::milliseconds(4),
                                    std::chrono::milliseconds(10), std::chrono::minutes(45)};

// Matches an Err that carries a graph Error of `kind` and `status`.
MATCHER_P2(IsGraphErr, kind, status,
           "is graph error kind " + ::testing::PrintToString(static_cast<int>(kind)) + " status " +
               ::testing::PrintToString(status)) {
  const Error* e = AsError(arg);
  if (!e) {
    *result_listener << "error is \"" << arg.Text() << "\"";
    return false;
  }
  *result_listener << "kind " << static_cast<int>(e->Kind) << " status " << e->Status;
  return e->Kind == kind && e->Status == status;
}

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sp.Started()); }

  standin::GraphStandin sp;
  const std::string user = "anna";
  std::string token = sp.AddUser(user, {"Anna de Vries", "anna@contoso.nl", "anna@contoso.onmicrosoft.com"});
  std::shared_ptr<net::Transport> hc = sp.Transport();
  TokenFunc tokens = [this](const Context&) -> Result<std::string> { return token; };
  const Context bg = Background();
};

}  // namespace zelvo::graph
