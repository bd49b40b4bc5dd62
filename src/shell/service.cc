#include "shell/service.h"

#include <array>
#include <map>
#include <type_traits>

#include "core/records_json.h"
#include "net/url.h"
#include "shell/input.h"
#include "shell/reply.h"

namespace zelvo::shell {

namespace {

// The value of a method that gives nothing; {} in JSON.
struct None {};

core::Error errorOf(std::string_view code, std::string message, bool retryable = false) {
  return core::Error{std::string(code), std::move(message), retryable};
}

// The JSON of a method's value. Lists come out as arrays even when empty.
json::Ordered encode(const None&) { return json::Ordered::object(); }
json::Ordered encode(const std::string& s) { return json::Ordered(s); }
json::Ordered encode(const std::vector<std::string>& v) { return json::StringList(v); }
json::Ordered encode(const shell::Settings& s) { return ToJSON(s); }
// The settings of this desktop that live outside the settings file's
// record: notifications (from it) and start at log-in (from the desktop's
// autostart folder, read afresh, so that a file removed by hand shows).
struct DesktopSettings {
  bool notifications = false;
  bool autostart = false;
};
json::Ordered encode(const DesktopSettings& d) {
  json::Ordered o = json::Ordered::object();
  o["notifications"] = d.notifications;
  o["autostart"] = d.autostart;
  return o;
}
DesktopSettings desktopSettings(const Controller& c) {
  const Options& o = c.options();
  return {c.Settings().Notifications, o.Autostart ? o.Autostart() : false};
}
template <class T>
json::Ordered encode(const T& v) {
  return core::ToJSON(v);
}

// The zero value of a method's result, sent beside an error.
template <class T>
json::Ordered zero() {
  if constexpr (std::is_same_v<T, shell::Settings>) {
    return encode(shell::Settings{false, false, false, false});
  } else {
    return encode(T{});
  }
}

std::string replyErr(const json::Ordered& value, core::Error e) { return EncodeReply(value, std::move(e)); }

// An operation's outcome before it becomes a reply: a value or an error
// record to answer with as it is.
template <class T>
using Outcome = std::expected<T, core::Error>;

// The reply wrapper: the controller's fatal error first (which waits for
// its start), then the call; any failure converted for the page.
template <class T, class F>
std::string wrap(Controller& c, const Context& ctx, F call) {
  if (auto f = c.fatalError(ctx)) return replyErr(zero<T>(), *f);
  Outcome<T> r = call();
  if (!r) return replyErr(zero<T>(), r.error());
  return EncodeReply(encode(*r), std::nullopt);
}

template <class T>
Outcome<T> fromResult(Result<T> r) {
  if (!r) return std::unexpected(toError(r.error()));
  return std::move(*r);
}

Outcome<None> fromErr(const Err& err) {
  if (err) return std::unexpected(toError(err));
  return None{};
}

core::Error engineMissing() { return errorOf(core::code::kInternal, "Zelvo kon niet starten."); }

// --- Arguments.

// The JSON type each argument must have; checked before a method runs, so
// that an argument of the wrong type never reaches the engine.
enum class Kind { Str, Bool, StrList, NewBox };
constexpr Kind S = Kind::Str, B = Kind::Bool, SL = Kind::StrList, NB = Kind::NewBox;


// The failure of decoding a call's arguments, answered as invalid_input.
struct badArgs {
  std::string message;
};

class Args {
 public:
  Args(std::string_view method, const json::Value& a) : method_(method), a_(a) {}

  std::optional<badArgs> Count(size_t n) const {
    if (a_.size() == n) return std::nullopt;
    return badArgs{method_ + " verwacht " + std::to_string(n) + (n == 1 ? " argument" : " argumenten") + ", niet " +
                   std::to_string(a_.size()) + "."};
  }

  bool Str(size_t i, std::string& out) {
    if (!a_[i].is_string()) return typeErr(i);
    out = a_[i].get<std::string>();
    return true;
  }
  bool Bool(size_t i, bool& out) {
    if (!a_[i].is_boolean()) return typeErr(i);
    out = a_[i].get<bool>();
    return true;
  }
  bool StrList(size_t i, std::vector<std::string>& out) {
    if (!a_[i].is_array()) return typeErr(i);
    out.clear();
    out.reserve(a_[i].size());
    for (const auto& e : a_[i]) {
      if (!e.is_string()) return typeErr(i);
      out.push_back(e.get<std::string>());
    }
    return true;
  }
  bool NewBox(size_t i, core::NewBox& out) {
    if (!a_[i].is_object()) return typeErr(i);
    if (core::FromJSON(a_[i], out)) return typeErr(i);
    return true;
  }

  // Whether every argument has the type `params` gives; the first
  // mismatch is then in Bad().
  bool Check(const std::vector<Kind>& params) {
    for (size_t i = 0; i < params.size(); i++) {
      std::string str;
      bool b = false;
      std::vector<std::string> list;
      core::NewBox nb;
      bool ok = false;
      switch (params[i]) {
        case Kind::Str: ok = Str(i, str); break;
        case Kind::Bool: ok = Bool(i, b); break;
        case Kind::StrList: ok = StrList(i, list); break;
        case Kind::NewBox: ok = NewBox(i, nb); break;
      }
      if (!ok) return false;
    }
    return true;
  }

  const std::optional<badArgs>& Bad() const { return bad_; }

 private:
  bool typeErr(size_t i) {
    if (!bad_) bad_ = badArgs{"Argument " + std::to_string(i + 1) + " van " + method_ + " heeft een ongeldig type."};
    return false;
  }
  std::string method_;
  const json::Value& a_;
  std::optional<badArgs> bad_;
};

std::string invalidArgs(const badArgs& b) {
  return replyErr(json::Ordered(nullptr), errorOf(core::code::kInvalidInput, b.message));
}

// --- The method table.

using Handler = std::function<std::string(Controller& c, const Context& ctx, Args& args)>;

struct Method {
  std::vector<Kind> params;
  Handler run;
};

// An engine method: the fatal check, the call on the engine, the reply.
template <class T, class F>
Method engineMethod(std::vector<Kind> params, F call) {
  return Method{std::move(params), [call](Controller& c, const Context& ctx, Args& a) -> std::string {
                  return wrap<T>(c, ctx, [&]() -> Outcome<T> {
                    core::Core* eng = c.options().Core.get();
                    if (!eng) return std::unexpected(engineMissing());
                    return call(*eng, ctx, a);
                  });
                }};
}

std::string lowerASCII(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

const std::map<std::string, Method, std::less<>>& table() {
  static const auto* t = new std::map<std::string, Method, std::less<>>{
      // --- Shell methods.
      {"Info", {{}, [](Controller& c, const Context& ctx, Args&) {
         Info i;
         i.Fatal = c.fatalError(ctx);
         const Options& o = c.options();
         i.Version = o.Version;
         i.Platform = o.Platform;
         i.Dev = o.Dev;
         i.ExplorerMenu = static_cast<bool>(o.Register);
         i.Simulate = o.Dev && dynamic_cast<Simulator*>(o.Core.get()) != nullptr;
         i.Autostart = o.Autostart && o.SetAutostart;
         return json::Encode(ToJSON(i));
       }}},
      {"TakeNotices", {{}, [](Controller& c, const Context&, Args&) {
         return json::Encode(core::ToJSON(c.takeNotices()));
       }}},
      {"Settings", {{}, [](Controller& c, const Context&, Args&) { return json::Encode(ToJSON(c.Settings())); }}},
      {"SaveSettings", {{B, B}, [](Controller& c, const Context& ctx, Args& a) {
         bool explorer = false, toTray = false;
         a.Bool(0, explorer);
         a.Bool(1, toTray);
         return wrap<shell::Settings>(c, ctx, [&]() -> Outcome<shell::Settings> {
           const bool before = c.Settings().ExplorerMenu;
           auto [next, err] = c.saveSettings([&](shell::Settings& s) {
             s.ExplorerMenu = explorer;
             s.CloseToTray = toTray;
           });
           if (err) return std::unexpected(errorOf(core::code::kInternal, "De instellingen konden niet worden bewaard."));
           if (c.options().Register && next.ExplorerMenu != before) {
             if (Err rerr = c.options().Register(next.ExplorerMenu)) {
               return std::unexpected(
                   errorOf(core::code::kInternal, "Het menu van de Verkenner kon niet worden aangepast."));
             }
           }
           return next;
         });
       }}},
      {"DesktopSettings", {{}, [](Controller& c, const Context&, Args&) {
         return json::Encode(encode(desktopSettings(c)));
       }}},
      {"SaveDesktopSettings", {{B, B}, [](Controller& c, const Context& ctx, Args& a) {
         bool notifications = false, autostart = false;
         a.Bool(0, notifications);
         a.Bool(1, autostart);
         return wrap<DesktopSettings>(c, ctx, [&]() -> Outcome<DesktopSettings> {
           auto [next, err] = c.saveSettings([&](shell::Settings& s) { s.Notifications = notifications; });
           if (err) return std::unexpected(errorOf(core::code::kInternal, "De instellingen konden niet worden bewaard."));
           const Options& o = c.options();
           if (o.Autostart && o.SetAutostart && o.Autostart() != autostart) {
             if (Err aerr = o.SetAutostart(autostart)) {
               return std::unexpected(errorOf(core::code::kInternal, "Starten bij het inloggen kon niet worden aangepast."));
             }
           }
           return desktopSettings(c);
         });
       }}},
      {"PickFiles", {{}, [](Controller& c, const Context& ctx, Args&) {
         return wrap<std::vector<std::string>>(c, ctx, [&]() -> Outcome<std::vector<std::string>> {
           Host* h = c.options().Host.get();
           auto picked = h ? h->PickFiles() : Result<std::vector<std::string>>(Fail(Err::New("geen venster")));
           if (!picked) return std::unexpected(errorOf(core::code::kInternal, "Het bestandsvenster kon niet worden geopend."));
           return std::move(*picked);
         });
       }}},
      {"OpenPortal", {{}, [](Controller& c, const Context& ctx, Args&) {
         return wrap<None>(c, ctx, [&]() -> Outcome<None> {
           core::Core* eng = c.options().Core.get();
           if (!eng) return std::unexpected(engineMissing());
           auto st = eng->Status(ctx);
           if (!st) return std::unexpected(toError(st.error()));
           auto url = portalURL(st->ServerURL, "regio");
           if (!url) {
             return std::unexpected(errorOf(core::code::kServerInvalid,
                                            "Het adres van de server is onbekend. Stel het in bij Instellingen."));
           }
           Host* h = c.options().Host.get();
           Err err = h ? h->OpenURL(*url) : Err::New("geen venster");
           if (err) {
             auto parsed = net::ParseURL(*url);
             std::string where = parsed ? parsed->Authority() : *url;
             return std::unexpected(errorOf(core::code::kInternal,
                                            "De browser kon niet worden geopend. Open het portaal zelf: " + where + "."));
           }
           return None{};
         });
       }}},
      {"Quit", {{}, [](Controller& c, const Context&, Args&) {
         if (Host* h = c.options().Host.get()) h->Quit();
         return std::string("null");
       }}},
      {"SimulateOffer", {{S}, [](Controller& c, const Context& ctx, Args& a) {
         std::string kind;
         a.Str(0, kind);
         return wrap<core::Offer>(c, ctx, [&]() -> Outcome<core::Offer> {
           auto* sim = dynamic_cast<Simulator*>(c.options().Core.get());
           if (!c.options().Dev || !sim) {
             return std::unexpected(errorOf(core::code::kForbidden, "Dit kan alleen in een ontwikkelbuild."));
           }
           return fromResult(sim->Simulate(ctx, kind));
         });
       }}},
      {"CancelSignIn", {{}, [](Controller& c, const Context& ctx, Args&) {
         if (!c.fatalError(ctx)) {
           if (core::Core* eng = c.options().Core.get()) eng->CancelSignIn();
         }
         return std::string("null");
       }}},

      // --- Engine methods.
      {"Status", engineMethod<core::Status>({}, [](core::Core& e, const Context& ctx, Args&) {
         return fromResult(e.Status(ctx));
       })},
      {"Reconnect", engineMethod<core::Status>({}, [](core::Core& e, const Context& ctx, Args&) {
         return fromResult(e.Reconnect(ctx));
       })},
      {"SetServer", engineMethod<core::Status>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string addr;
         a.Str(0, addr);
         return fromResult(e.SetServer(ctx, addr));
       })},
      {"SignIn", engineMethod<None>({}, [](core::Core& e, const Context& ctx, Args&) { return fromErr(e.SignIn(ctx)); })},
      {"SignInDev", engineMethod<None>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string email;
         a.Str(0, email);
         return fromErr(e.SignInDev(ctx, email));
       })},
      {"SignOut", engineMethod<None>({}, [](core::Core& e, const Context& ctx, Args&) { return fromErr(e.SignOut(ctx)); })},
      {"Reauthenticate", engineMethod<None>({}, [](core::Core& e, const Context& ctx, Args&) {
         return fromErr(e.Reauthenticate(ctx));
       })},
      {"GrantFiles", engineMethod<None>({}, [](core::Core& e, const Context& ctx, Args&) {
         return fromErr(e.GrantFiles(ctx));
       })},
      {"ListBoxes", engineMethod<std::vector<core::Box>>({}, [](core::Core& e, const Context& ctx, Args&) {
         return fromResult(e.ListBoxes(ctx));
       })},
      {"CreateBox", engineMethod<core::Box>({NB}, [](core::Core& e, const Context& ctx, Args& a) {
         core::NewBox nb;
         a.NewBox(0, nb);
         return fromResult(e.CreateBox(ctx, nb));
       })},
      {"OpenBox", engineMethod<core::BoxDetail>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromResult(e.OpenBox(ctx, id));
       })},
      {"SetDescription", engineMethod<core::BoxDetail>({S, S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id, description;
         a.Str(0, id);
         a.Str(1, description);
         return fromResult(e.SetDescription(ctx, id, description));
       })},
      {"RemoveFile", engineMethod<core::BoxDetail>({S, S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string box, file;
         a.Str(0, box);
         a.Str(1, file);
         return fromResult(e.RemoveFile(ctx, box, file));
       })},
      {"DeleteBox", engineMethod<None>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromErr(e.DeleteBox(ctx, id));
       })},
      {"CleanupKeys", engineMethod<core::KeyCleanup>({}, [](core::Core& e, const Context& ctx, Args&) {
         return fromResult(e.CleanupKeys(ctx));
       })},
      {"OfferPaths", engineMethod<core::Offer>({S, SL}, [](core::Core& e, const Context& ctx, Args& a) -> Outcome<core::Offer> {
         std::string origin;
         std::vector<std::string> paths;
         a.Str(0, origin);
         a.StrList(1, paths);
         // "shell" belongs to the controller's own launches; the page may
         // only say that the user dropped or chose the files.
         if (origin != core::offer_origin::kDrop && origin != core::offer_origin::kDialog) {
           return std::unexpected(errorOf(core::code::kInvalidInput, "Onbekende herkomst van de bestanden."));
         }
         return fromResult(e.OfferPaths(ctx, origin, paths));
       })},
      {"DescribeOffer", engineMethod<core::Offer>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromResult(e.DescribeOffer(ctx, id));
       })},
      {"AcceptOffer", engineMethod<core::AddResult>({S, S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string offer, box;
         a.Str(0, offer);
         a.Str(1, box);
         return fromResult(e.AcceptOffer(ctx, offer, box));
       })},
      {"DiscardOffer", engineMethod<None>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromErr(e.DiscardOffer(ctx, id));
       })},
      {"Offers", engineMethod<std::vector<core::Offer>>({}, [](core::Core& e, const Context& ctx, Args&) {
         return fromResult(e.Offers(ctx));
       })},
      {"Jobs", engineMethod<std::vector<core::Job>>({}, [](core::Core& e, const Context& ctx, Args&) {
         return fromResult(e.Jobs(ctx));
       })},
      {"PauseJob", engineMethod<None>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromErr(e.PauseJob(ctx, id));
       })},
      {"ResumeJob", engineMethod<None>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromErr(e.ResumeJob(ctx, id));
       })},
      {"RestartJob", engineMethod<core::Job>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromResult(e.RestartJob(ctx, id));
       })},
      {"PauseAll", engineMethod<None>({}, [](core::Core& e, const Context& ctx, Args&) { return fromErr(e.PauseAll(ctx)); })},
      {"ResumeAll", engineMethod<None>({}, [](core::Core& e, const Context& ctx, Args&) {
         return fromErr(e.ResumeAll(ctx));
       })},
      {"Share", engineMethod<core::Box>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromResult(e.Share(ctx, id));
       })},
      {"SendShareMail", engineMethod<None>({S, S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id, to;
         a.Str(0, id);
         a.Str(1, to);
         return fromErr(e.SendShareMail(ctx, id, to));
       })},
      {"CopyShareLink", engineMethod<None>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromErr(e.CopyShareLink(ctx, id));
       })},
      {"ShareLink", engineMethod<std::string>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromResult(e.ShareLink(ctx, id));
       })},
      {"FinishShare", engineMethod<None>({S, B}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         bool force = false;
         a.Str(0, id);
         a.Bool(1, force);
         return fromErr(e.FinishShare(ctx, id, force));
       })},
      {"Revoke", engineMethod<core::Box>({S}, [](core::Core& e, const Context& ctx, Args& a) {
         std::string id;
         a.Str(0, id);
         return fromResult(e.Revoke(ctx, id));
       })},
  };
  return *t;
}

bool blank(std::string_view s) {
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return false;
  }
  return true;
}

// The method name as it may appear in a message: bounded, since it comes
// from the page.
std::string shown(std::string_view method) {
  constexpr size_t kMax = 64;
  return std::string(method.substr(0, kMax)) + (method.size() > kMax ? "..." : "");
}

}  // namespace

json::Ordered ToJSON(const Info& i) {
  json::Ordered o = json::Ordered::object();
  o["version"] = i.Version;
  o["platform"] = i.Platform;
  o["dev"] = i.Dev;
  o["explorerMenu"] = i.ExplorerMenu;
  o["simulate"] = i.Simulate;
  o["fatal"] = i.Fatal ? core::ToJSON(*i.Fatal) : json::Ordered(nullptr);
  o["autostart"] = i.Autostart;
  return o;
}

Service::Service(std::shared_ptr<Controller> c) : c_(std::move(c)) {}

std::span<const std::string_view> Service::Methods() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, m] : table()) out.push_back(name);
    return out;
  }();
  return names;
}

std::string Service::Call(std::string_view method, std::string_view argsJSON, const Context& ctx) {
  try {
    const auto& t = table();
    auto it = t.find(method);
    if (it == t.end() || !c_) {
      return replyErr(json::Ordered(nullptr),
                      errorOf(core::code::kInternal, "Onbekende opdracht \"" + shown(method) + "\"."));
    }
    const std::string name = it->first;
    json::Value args = json::Value::array();
    if (!blank(argsJSON)) {
      auto parsed = readJSON(argsJSON);
      if (!parsed || !parsed->is_array()) {
        return invalidArgs(badArgs{"De argumenten van " + name + " zijn geen geldige JSON-lijst."});
      }
      args = std::move(*parsed);
    }
    Args a(name, args);
    if (auto bad = a.Count(it->second.params.size())) return invalidArgs(*bad);
    if (!a.Check(it->second.params)) return invalidArgs(*a.Bad());
    return it->second.run(*c_, ctx, a);
  } catch (...) {
    // Nothing may escape to the host's worker thread. The exception's text
    // stays out of the log: it can quote the call's arguments.
    if (c_) c_->logger().Error("opdracht afgebroken door een uitzondering", {{"method", shown(method)}});
    return replyErr(json::Ordered(nullptr), toError(Err()));
  }
}

std::optional<std::string> portalURL(std::string_view serverURL, std::string_view route) {
  auto u = net::ParseURL(serverURL);
  if (!u || u->host.empty() || u->hasUser) return std::nullopt;
  std::string host = lowerASCII(u->host);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (u->scheme != "https" && !(u->scheme == "http" && loopback)) return std::nullopt;
  return u->scheme + "://" + u->Authority() + "/#/" + std::string(route);
}

}  // namespace zelvo::shell
