// The bridge service: the one object the page calls. Each method is named
// as the page names it ("ListBoxes", "AcceptOffer", ...), takes its
// arguments as a JSON array and answers JSON text, so the host forwards
// calls without knowing any method. Wrapped methods answer the reply
// envelope {"value":...,"error":...}; the plain ones (Info, TakeNotices,
// Settings) answer their value, Quit and CancelSignIn answer null.
//
// Thread contract: Call is safe from any thread, any number at once; it
// holds no state of its own beyond the controller. It blocks as long as
// the method does (a sign-in takes minutes; every wrapped method first
// waits for the controller's Start), so the host runs each call on a
// worker thread. Call never throws and never ends the process: an unknown
// method, a wrong number of arguments or an argument of the wrong type
// answers the envelope with a null value and an error record ("internal"
// for an unknown method, "invalid_input" for bad arguments).
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "core/core.h"
#include "shell/controller.h"

namespace zelvo::shell {

// An optional role of an engine: development offers on demand ("durizud"
// or "shell" as kind) for the settings view's development menu.
class Simulator {
 public:
  virtual ~Simulator() = default;
  virtual Result<core::Offer> Simulate(const Context& ctx, const std::string& kind) = 0;
};

// The answer of Info.
struct Info {
  std::string Version;
  std::string Platform;
  bool Dev = false;
  bool ExplorerMenu = false;  // the controller has a Register hook
  bool Simulate = false;      // development build and the engine simulates
  std::optional<core::Error> Fatal;
  bool Autostart = false;  // the controller has the autostart hooks
  bool FileManagers = false;  // the controller has the file managers' hooks
};
json::Ordered ToJSON(const Info& i);

class Service {
 public:
  explicit Service(std::shared_ptr<Controller> c);

  // Calls `method` with the JSON array `argsJSON` (empty text counts as
  // []) under `ctx`, the call's own context; gives the JSON answer.
  std::string Call(std::string_view method, std::string_view argsJSON, const Context& ctx = Background());

  // Every method name Call knows, for the host to register.
  static std::span<const std::string_view> Methods();
  // How `method` answers, in the words of the page's bridge: "plain" (its
  // JSON value), "plain-nothing" (null), "reply" (the envelope with a
  // value) or "nothing" (the envelope without one); empty for no method.
  static std::string_view Answers(std::string_view method);

 private:
  std::shared_ptr<Controller> c_;
};

// The service's web portal for `serverURL` at `route`: the scheme (https,
// or http on a loopback host), "://", the host with its port, "/#/" and
// the route; none when the address does not allow one.
std::optional<std::string> portalURL(std::string_view serverURL, std::string_view route);

}  // namespace zelvo::shell
