/*
 * Answers the page's calls by name. Call finds the method in a static table, parses the JSON
 * arguments, checks their number and types against the table entry, and only then runs its handler
 * with the controller. Handlers that answer plainly write bare JSON themselves; the others go
 * through wrap, which puts the fatal error before the work and packs the outcome in the reply
 * envelope. Because arguments are checked up front, handlers read them without looking at the
 * readers' results. The table is built once and then only read, and most engine entries derive
 * their argument kinds from the Core signatures.
 */
#include "shell/service.h"

#include <array>
#include <charconv>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/strings.h"
#include "core/records_json.h"
#include "net/url.h"
#include "shell/input.h"
#include "shell/reply.h"
#include "shell/uploadlimit.h"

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
json::Ordered encode(int64_t n) { return json::Ordered(n); }
json::Ordered encode(bool b) { return json::Ordered(b); }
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
// A desktop without the Autostart hook reports false here; Info tells the page separately whether
// the setting exists at all.
DesktopSettings desktopSettings(const Controller& c) {
  const Options& o = c.options();
  return {c.Settings().Notifications, o.Autostart ? o.Autostart() : false};
}
// Catches the engine's records. The plain overloads above win when the type matches exactly; a
// result of another integer type, such as int, would match this template instead of converting to
// int64_t, and would then need a core::ToJSON.
template <class T>
json::Ordered encode(const T& v) {
  return core::ToJSON(v);
}

// The zero value of a method's result, sent beside an error.
template <class T>
json::Ordered zero() {
  // Settings is written out with four false values, so an error reply does not depend on the
  // default member values of the struct. Other types use their value-initialised form.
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
  // Asking for the fatal error also makes the call wait until Start has finished, so `call` does
  // not reach an engine that is still starting. When `ctx` ends first, the error that comes back
  // is answered in the same way and `call` never runs.
  if (auto f = c.fatalError(ctx)) return replyErr(zero<T>(), *f);
  Outcome<T> r = call();
  if (!r) return replyErr(zero<T>(), r.error());
  return EncodeReply(encode(*r), std::nullopt);
}

// Moves the value out of the result it was given; a failure passes through toError, so wrap only
// ever sees page-ready error records.
template <class T>
Outcome<T> fromResult(Result<T> r) {
  if (!r) return std::unexpected(toError(r.error()));
  return std::move(*r);
}

// An Err tests true when it holds a failure, so the empty one is the success case and becomes
// None, written as {}.
Outcome<None> fromErr(const Err& err) {
  if (err) return std::unexpected(toError(err));
  return None{};
}

core::Error engineMissing() { return errorOf(core::code::kInternal, "Zelvo kon niet starten."); }

// --- Arguments.

// The JSON type each argument must have; checked before a method runs, so
// that an argument of the wrong type never reaches the engine.
enum class Kind { Str, Bool, StrList, NewBox };
// Short names that keep the parameter lists in the table readable, as in {B, B} for two booleans.
constexpr Kind S = Kind::Str, B = Kind::Bool, SL = Kind::StrList, NB = Kind::NewBox;


// The failure of decoding a call's arguments, answered as invalid_input.
struct badArgs {
  std::string message;
};

// Reads a call's arguments by position and remembers the first type mismatch. It keeps a reference
// to the parsed array, which must therefore outlive it; Call holds both as locals until the
// handler returns. The readers do not check the index against the array size, so Count has to
// succeed before Check or any reader is used.
class Args {
 public:
  Args(std::string_view method, const json::Value& a) : method_(method), a_(a) {}

  // Needs an exact match, so optional arguments do not exist. SaveSettings called with one
  // argument gives "SaveSettings verwacht 2 argumenten, niet 1."; the singular word is used only
  // when n is 1.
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
  // One element that is not a string rejects the whole list. `out` then already holds the elements
  // before it, so a caller may use it only after true.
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
    // FromJSON reports a failure by a true value. Its reason is dropped, and the page only hears
    // that this argument has an invalid type.
    if (core::FromJSON(a_[i], out)) return typeErr(i);
    return true;
  }

  // Whether every argument has the type `params` gives; the first
  // mismatch is then in Bad().
  bool Check(const std::vector<Kind>& params) {
    // Decodes each argument into throwaway variables with the same readers the handlers use later.
    // What passes here therefore reads the same way a second time, at the price of decoding twice.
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
  // Returns false so that readers can end with it directly. Only the first mismatch is kept, and
  // positions count from one in the message: index 0 becomes "Argument 1".
  bool typeErr(size_t i) {
    if (!bad_) bad_ = badArgs{"Argument " + std::to_string(i + 1) + " van " + method_ + " heeft een ongeldig type."};
    return false;
  }
  std::string method_;
  const json::Value& a_;
  std::optional<badArgs> bad_;
};

// These failures arise before a handler is chosen to run, where the result type is not known, so
// the value is null instead of the method's zero value.
std::string invalidArgs(const badArgs& b) {
  return replyErr(json::Ordered(nullptr), errorOf(core::code::kInvalidInput, b.message));
}

// --- The method table.

using Handler = std::function<std::string(Controller& c, const Context& ctx, Args& args)>;

// How a method answers, in the page's words (OPERATIONS in bridge.js):
// its bare JSON value, or null, or the envelope {value, error} with a
// value or with none ({}).
enum class Reply { kPlain, kPlainNothing, kValue, kNothing };

// A table entry. `run` relies on `params` having been checked: a handler that reads a position or
// type not listed there would index past the array or silently keep its initial value.
struct Method {
  std::vector<Kind> params;
  Reply reply;
  Handler run;
};

// An engine method: the fatal check, the call on the engine, the reply.
template <class T, class F>
Method engineMethod(std::vector<Kind> params, F call) {
  // The handler stays in the table for the life of the process, so it holds its own copy of
  // `call`. The inner lambda may capture by reference because wrap runs it before returning. The
  // reply kind follows from T: only None answers as "nothing".
  return Method{std::move(params), std::is_same_v<T, None> ? Reply::kNothing : Reply::kValue,
                [call](Controller& c, const Context& ctx, Args& a) -> std::string {
                  return wrap<T>(c, ctx, [&]() -> Outcome<T> {
                    core::Core* eng = c.options().Core.get();
                    // wrap has already ruled out a fatal error; this check still keeps a null
                    // engine from being dereferenced below.
                    if (!eng) return std::unexpected(engineMissing());
                    return call(*eng, ctx, a);
                  });
                }};
}

// How an argument of a Core operation is checked and read, by its type.
template <class T>
struct arg;
// The general template has no body, so a Core operation with a parameter type not covered by these
// specialisations fails to compile when it is put in the table. A new type needs a Kind, a reader
// in Args, a case in Check and a specialisation here.
template <>
struct arg<std::string> {
  static constexpr Kind kind = Kind::Str;
  static void read(Args& a, size_t i, std::string& out) { a.Str(i, out); }
};
template <>
struct arg<bool> {
  static constexpr Kind kind = Kind::Bool;
  static void read(Args& a, size_t i, bool& out) { a.Bool(i, out); }
};
template <>
struct arg<std::vector<std::string>> {
  static constexpr Kind kind = Kind::StrList;
  static void read(Args& a, size_t i, std::vector<std::string>& out) { a.StrList(i, out); }
};
template <>
struct arg<core::NewBox> {
  static constexpr Kind kind = Kind::NewBox;
  static void read(Args& a, size_t i, core::NewBox& out) { a.NewBox(i, out); }
};

// The value a Core operation gives: None for an Err, T for a Result<T>.
template <class R>
struct valueOf;
// Any return type other than Err or Result<T> has no definition here and is refused at compile
// time.
template <>
struct valueOf<Err> {
  using type = None;
};
template <class T>
struct valueOf<Result<T>> {
  using type = T;
};

// A Core operation as a method: the argument kinds come from its
// parameters after the context, so the table cannot disagree with core.h.
// The arguments are checked before it runs, so reading them cannot fail.
template <class R, class... P>
Method coreMethod(R (core::Core::*op)(const Context&, P...)) {
  using T = typename valueOf<R>::type;
  // Decay strips const and references, so an operation taking (const Context&, const std::string&,
  // bool) gets the kinds {Str, Bool}. With no parameters after the context the list is empty and
  // the page must pass no arguments.
  return engineMethod<T>({arg<std::decay_t<P>>::kind...}, [op](core::Core& e, const Context& ctx, Args& a) {
    return [&]<size_t... I>(std::index_sequence<I...>) -> Outcome<T> {
      std::tuple<std::decay_t<P>...> v;
      (arg<std::decay_t<P>>::read(a, I, std::get<I>(v)), ...);
      if constexpr (std::is_same_v<R, Err>) {
        return fromErr((e.*op)(ctx, std::get<I>(v)...));
      } else {
        return fromResult((e.*op)(ctx, std::get<I>(v)...));
      }
    }(std::index_sequence_for<P...>{});
  });
}

// The switch has no default, so a compiler can warn when a new kind of Reply is left out. The
// empty text after it serves values outside the enum.
std::string_view replyName(Reply r) {
  switch (r) {
    case Reply::kPlain: return "plain";
    case Reply::kPlainNothing: return "plain-nothing";
    case Reply::kValue: return "reply";
    case Reply::kNothing: return "nothing";
  }
  return "";
}

// Built on the first call, which the language guards against concurrent callers. The map is never
// destroyed, so views of its names stay valid even while the process is ending. std::less<> allows
// lookup by string_view without making a string.
const std::map<std::string, Method, std::less<>>& table() {
  static const auto* t = new std::map<std::string, Method, std::less<>>{
      // --- Shell methods.
      {"Info", {{}, Reply::kPlain, [](Controller& c, const Context& ctx, Args&) {
         // Not wrapped: a fatal error is part of the answer here, so the page still learns the
         // version and platform when the engine could not start. It does wait for Start, or for
         // `ctx` to end, like the wrapped methods.
         Info i;
         i.Fatal = c.fatalError(ctx);
         const Options& o = c.options();
         i.Version = o.Version;
         i.Platform = o.Platform;
         i.Dev = o.Dev;
         i.ExplorerMenu = static_cast<bool>(o.Register);
         // Both conditions must hold, the same pair SimulateOffer tests. The cast gives null for
         // an absent engine, which reads as false.
         i.Simulate = o.Dev && dynamic_cast<Simulator*>(o.Core.get()) != nullptr;
         // A setting counts as present only when it can be both read and changed.
         i.Autostart = o.Autostart && o.SetAutostart;
         i.FileManagers = o.FileManagers && o.SetFileManagers;
         return json::Encode(ToJSON(i));
       }}},
      {"TakeNotices", {{}, Reply::kPlain, [](Controller& c, const Context&, Args&) {
         return json::Encode(core::ToJSON(c.takeNotices()));
       }}},
      {"Settings", {{}, Reply::kPlain, [](Controller& c, const Context&, Args&) { return json::Encode(ToJSON(c.Settings())); }}},
      {"SaveSettings", {{B, B}, Reply::kValue, [](Controller& c, const Context& ctx, Args& a) {
         bool explorer = false, toTray = false;
         a.Bool(0, explorer);
         a.Bool(1, toTray);
         return wrap<shell::Settings>(c, ctx, [&]() -> Outcome<shell::Settings> {
           // Read before saveSettings, which replaces what Settings() returns; afterwards there
           // would be no difference left to compare with.
           const bool before = c.Settings().ExplorerMenu;
           // The change touches only these two fields of the controller's copy, so the other
           // settings, such as Notifications, keep their values.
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
      {"DesktopSettings", {{}, Reply::kPlain, [](Controller& c, const Context&, Args&) {
         return json::Encode(encode(desktopSettings(c)));
       }}},
      {"SaveDesktopSettings", {{B, B}, Reply::kValue, [](Controller& c, const Context& ctx, Args& a) {
         bool notifications = false, autostart = false;
         a.Bool(0, notifications);
         a.Bool(1, autostart);
         return wrap<DesktopSettings>(c, ctx, [&]() -> Outcome<DesktopSettings> {
           auto [next, err] = c.saveSettings([&](shell::Settings& s) { s.Notifications = notifications; });
           if (err) return std::unexpected(errorOf(core::code::kInternal, "De instellingen konden niet worden bewaard."));
           const Options& o = c.options();
           // The desktop is asked for its present state and changed only when that differs from
           // the request. Without both hooks the autostart argument has no effect, and only the
           // notifications setting is saved.
           if (o.Autostart && o.SetAutostart && o.Autostart() != autostart) {
             if (Err aerr = o.SetAutostart(autostart)) {
               return std::unexpected(errorOf(core::code::kInternal, "Starten bij het inloggen kon niet worden aangepast."));
             }
           }
           // Reads the state back instead of echoing the arguments, so the page sees what the
           // desktop now reports.
           return desktopSettings(c);
         });
       }}},
      // "Verstuur met Zelvo" in the file managers, read from their folders.
      {"FileManagers", {{}, Reply::kPlain, [](Controller& c, const Context&, Args&) {
         const Options& o = c.options();
         return json::Encode(json::Ordered(o.FileManagers ? o.FileManagers() : false));
       }}},
      {"SetFileManagers", {{B}, Reply::kValue, [](Controller& c, const Context& ctx, Args& a) {
         bool on = false;
         a.Bool(0, on);
         return wrap<bool>(c, ctx, [&]() -> Outcome<bool> {
           const Options& o = c.options();
           // Refused outright, unlike autostart above, because this call has nothing else to save.
           if (!o.FileManagers || !o.SetFileManagers) {
             return std::unexpected(errorOf(core::code::kInvalidInput, "Dit bureaublad heeft geen menu voor Zelvo."));
           }
           if (o.FileManagers() != on) {
             if (Err err = o.SetFileManagers(on)) {
               return std::unexpected(
                   errorOf(core::code::kInternal, "Het menu van de bestandsbeheerders kon niet worden aangepast."));
             }
           }
           // Asks the hook again after the change, so the reply holds the state found and not the
           // one requested.
           return o.FileManagers();
         });
       }}},
      // The upload limit of this computer in kbit/s (0: none), saved and applied at once.
      {"UploadLimit", {{}, Reply::kPlain, [](Controller& c, const Context&, Args&) {
         return json::Encode(json::Ordered(LoadUploadLimit(c.options().DataDir)));
       }}},
      {"SetUploadLimit", {{S}, Reply::kValue, [](Controller& c, const Context& ctx, Args& a) {
         std::string text;
         a.Str(0, text);
         return wrap<int64_t>(c, ctx, [&]() -> Outcome<int64_t> {
           // The limit arrives as text and must be a whole decimal number. "12x" fails because
           // parsing stops before the x, so `end` is not the end of the text; "" and numbers too
           // large for int64_t fail through `ec`; "-5" parses but is below zero. "0" passes and
           // means no limit, which is why the minimum is tested only for values above zero.
           int64_t kbit = -1;
           auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), kbit);
           if (ec != std::errc() || end != text.data() + text.size() || kbit < 0 || (kbit > 0 && kbit < kMinUploadLimitKbit) ||
               kbit > kMaxUploadLimitKbit) {
             return std::unexpected(errorOf(core::code::kInvalidInput, "Vul een snelheid in van 0,01 tot 100.000 Mbit/s."));
           }
           // Saving comes first: when it fails, the method returns before ApplyUploadLimit and the
           // limit in force is left as it was.
           if (SaveUploadLimit(c.options().DataDir, kbit)) {
             return std::unexpected(errorOf(core::code::kInternal, "De instellingen konden niet worden bewaard."));
           }
           ApplyUploadLimit(kbit);
           return kbit;
         });
       }}},
      {"PickFiles", {{}, Reply::kValue, [](Controller& c, const Context& ctx, Args&) {
         return wrap<std::vector<std::string>>(c, ctx, [&]() -> Outcome<std::vector<std::string>> {
           Host* h = c.options().Host.get();
           // A missing host is made into a failed result, so both cases share the one message
           // below. An empty list is a success: the user cancelled the chooser.
           auto picked = h ? h->PickFiles() : Result<std::vector<std::string>>(Fail(Err::New("geen venster")));
           if (!picked) return std::unexpected(errorOf(core::code::kInternal, "Het bestandsvenster kon niet worden geopend."));
           return std::move(*picked);
         });
       }}},
      {"OpenPortal", {{}, Reply::kNothing, [](Controller& c, const Context& ctx, Args&) {
         return wrap<None>(c, ctx, [&]() -> Outcome<None> {
           core::Core* eng = c.options().Core.get();
           if (!eng) return std::unexpected(engineMissing());
           auto st = eng->Status(ctx);
           if (!st) return std::unexpected(toError(st.error()));
           // The portal address is derived from the engine's current server address on each call,
           // so it follows a changed server. An address that portalURL refuses is never handed to
           // the browser.
           auto url = portalURL(st->ServerURL, "regio");
           if (!url) {
             return std::unexpected(errorOf(core::code::kServerInvalid,
                                            "Het adres van de server is onbekend. Stel het in bij Instellingen."));
           }
           Host* h = c.options().Host.get();
           Err err = h ? h->OpenURL(*url) : Err::New("geen venster");
           if (err) {
             // The message names only the server part of the address, leaving off the route; the
             // full address is the fallback when it cannot be parsed.
             auto parsed = net::ParseURL(*url);
             std::string where = parsed ? parsed->Authority() : *url;
             return std::unexpected(errorOf(core::code::kInternal,
                                            "De browser kon niet worden geopend. Open het portaal zelf: " + where + "."));
           }
           return None{};
         });
       }}},
      {"Quit", {{}, Reply::kPlainNothing, [](Controller& c, const Context&, Args&) {
         // Neither wrapped nor waiting for Start, so the page can quit while the engine is still
         // starting or after a fatal error. The answer is null with or without a host.
         if (Host* h = c.options().Host.get()) h->Quit();
         return std::string("null");
       }}},
      {"SimulateOffer", {{S}, Reply::kValue, [](Controller& c, const Context& ctx, Args& a) {
         std::string kind;
         a.Str(0, kind);
         return wrap<core::Offer>(c, ctx, [&]() -> Outcome<core::Offer> {
           // A development build alone is not enough; the engine must also implement Simulator. An
           // absent engine casts to null and is refused in the same way.
           auto* sim = dynamic_cast<Simulator*>(c.options().Core.get());
           if (!c.options().Dev || !sim) {
             return std::unexpected(errorOf(core::code::kForbidden, "Dit kan alleen in een ontwikkelbuild."));
           }
           return fromResult(sim->Simulate(ctx, kind));
         });
       }}},
      {"CancelSignIn", {{}, Reply::kPlainNothing, [](Controller& c, const Context& ctx, Args&) {
         // With a fatal error there is no sign-in to cancel, so the engine is left alone. The page
         // gets null in either case and cannot tell the difference.
         if (!c.fatalError(ctx)) {
           if (core::Core* eng = c.options().Core.get()) eng->CancelSignIn();
         }
         return std::string("null");
       }}},

      // --- Engine methods: the Core operations as they are.
      {"Status", coreMethod(&core::Core::Status)},
      {"Reconnect", coreMethod(&core::Core::Reconnect)},
      {"SetServer", coreMethod(&core::Core::SetServer)},
      {"SignIn", coreMethod(&core::Core::SignIn)},
      {"SignInDev", coreMethod(&core::Core::SignInDev)},
      {"SignOut", coreMethod(&core::Core::SignOut)},
      {"Reauthenticate", coreMethod(&core::Core::Reauthenticate)},
      {"GrantFiles", coreMethod(&core::Core::GrantFiles)},
      {"ListBoxes", coreMethod(&core::Core::ListBoxes)},
      {"CreateBox", coreMethod(&core::Core::CreateBox)},
      {"OpenBox", coreMethod(&core::Core::OpenBox)},
      {"SetDescription", coreMethod(&core::Core::SetDescription)},
      {"RemoveFile", coreMethod(&core::Core::RemoveFile)},
      {"DeleteBox", coreMethod(&core::Core::DeleteBox)},
      {"CleanupKeys", coreMethod(&core::Core::CleanupKeys)},
      {"DescribeOffer", coreMethod(&core::Core::DescribeOffer)},
      {"AcceptOffer", coreMethod(&core::Core::AcceptOffer)},
      {"DiscardOffer", coreMethod(&core::Core::DiscardOffer)},
      {"Offers", coreMethod(&core::Core::Offers)},
      {"Jobs", coreMethod(&core::Core::Jobs)},
      {"PauseJob", coreMethod(&core::Core::PauseJob)},
      {"ResumeJob", coreMethod(&core::Core::ResumeJob)},
      {"RestartJob", coreMethod(&core::Core::RestartJob)},
      {"PauseAll", coreMethod(&core::Core::PauseAll)},
      {"ResumeAll", coreMethod(&core::Core::ResumeAll)},
      {"Share", coreMethod(&core::Core::Share)},
      {"SendShareMail", coreMethod(&core::Core::SendShareMail)},
      {"CopyShareLink", coreMethod(&core::Core::CopyShareLink)},
      {"ShareLink", coreMethod(&core::Core::ShareLink)},
      {"FinishShare", coreMethod(&core::Core::FinishShare)},
      {"Revoke", coreMethod(&core::Core::Revoke)},
      // "shell" belongs to the controller's own launches; the page may only
      // say that the user dropped or chose the files.
      {"OfferPaths", engineMethod<core::Offer>({S, SL}, [](core::Core& e, const Context& ctx, Args& a) -> Outcome<core::Offer> {
         std::string origin;
         std::vector<std::string> paths;
         a.Str(0, origin);
         a.StrList(1, paths);
         // The check runs before the engine is called, so any other origin, "shell" included, is
         // answered as invalid input without creating an offer.
         if (origin != core::offer_origin::kDrop && origin != core::offer_origin::kDialog) {
           return std::unexpected(errorOf(core::code::kInvalidInput, "Onbekende herkomst van de bestanden."));
         }
         return fromResult(e.OfferPaths(ctx, origin, paths));
       })},
  };
  return *t;
}

// Accepts exactly the four whitespace characters of JSON. An empty text counts as blank too, which
// lets Call treat absent arguments as an empty list.
bool blank(std::string_view s) {
  for (char ch : s) {
    if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') return false;
  }
  return true;
}

// The method name as it may appear in a message: bounded, since it comes
// from the page.
std::string shown(std::string_view method) {
  // Counted in bytes and without the dots: a name of 70 bytes is shown as its first 64 followed by
  // "...", 67 in all.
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
  // The member is always written, as null when there is no fatal error, so the page can test its
  // value without testing for its presence.
  o["fatal"] = i.Fatal ? core::ToJSON(*i.Fatal) : json::Ordered(nullptr);
  o["autostart"] = i.Autostart;
  o["fileManagers"] = i.FileManagers;
  return o;
}

Service::Service(std::shared_ptr<Controller> c) : c_(std::move(c)) {}

// Collects the names once, in the map's sorted order. The views point into the table's keys and
// the span into this static vector, so callers may keep both.
std::span<const std::string_view> Service::Methods() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    for (const auto& [name, m] : table()) out.push_back(name);
    return out;
  }();
  return names;
}

// An unknown method gives an empty view, which no listed Reply kind produces.
std::string_view Service::Answers(std::string_view method) {
  const auto& t = table();
  auto it = t.find(method);
  return it == t.end() ? std::string_view() : replyName(it->second.reply);
}

// Checks in a fixed order: method, JSON list, number of arguments, types, then the run. Each step
// relies on the one before, since Check indexes every listed position and is only valid once Count
// has matched. Failures up to that point are answered without touching the engine or the host. The
// try block covers the lookup and parsing as well as the handler.
std::string Service::Call(std::string_view method, std::string_view argsJSON, const Context& ctx) {
  try {
    const auto& t = table();
    auto it = t.find(method);
    if (it == t.end() || !c_) {
      return replyErr(json::Ordered(nullptr),
                      errorOf(core::code::kInternal, "Onbekende opdracht \"" + shown(method) + "\"."));
    }
    // From here on messages use the table's own name, which needs no shortening because it does
    // not come from the page.
    const std::string name = it->first;
    // Starts as an empty list, so a blank text equals "[]". It is declared before `a`, which
    // refers to it.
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
    // An empty Err carries no engine record, so the page gets the general internal message and
    // nothing about the exception.
    return replyErr(json::Ordered(nullptr), toError(Err()));
  }
}

std::optional<std::string> portalURL(std::string_view serverURL, std::string_view route) {
  auto u = net::ParseURL(serverURL);
  // An address with a user part is refused, so no user name or password from it ends up in the
  // browser's address.
  if (!u || u->host.empty() || u->hasUser) return std::nullopt;
  std::string host = LowerASCII(u->host);
  // An IPv6 host may come in brackets: "[::1]" has 5 characters, and taking 3 from position 1
  // leaves "::1" for the comparison below. Only this local copy is changed; the result uses the
  // parsed address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1";
  if (u->scheme != "https" && !(u->scheme == "http" && loopback)) return std::nullopt;
  // Only the scheme and authority of the server address are kept; its path and query are dropped.
  // `route` is appended without escaping, so callers must pass text that is already fit for a URL,
  // such as "regio".
  return u->scheme + "://" + u->Authority() + "/#/" + std::string(route);
}

}  // namespace zelvo::shell
