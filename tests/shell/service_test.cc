// The bridge service as the page uses it: by method name with JSON
// arguments, over the real engine and (for a whole session) the real
// development service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>

#include "harness.h"
#include "net/limiter.h"
#include "support/matchers.h"

namespace zelvo::shell {
namespace {

using namespace testing;  // the shell harness: Rig, Emitted, DevServer, ...
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the marker text `<missing>` when the file cannot be read, instead of failing, so a test
// can compare against that text to prove that a file was never written.
std::string readText(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r ? *r : "<missing>";
}

// Both members, nothing else: how the page knows a reply.
void expectEnvelope(const json::Value& r) {
  // A fatal assertion in a helper leaves only the helper, so the caller carries on with its own
  // checks after a failure here. The size of two together with the two names below rules out any
  // further member.
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r.size(), 2u) << r.dump();
  EXPECT_TRUE(r.contains("value")) << r.dump();
  EXPECT_TRUE(r.contains("error")) << r.dump();
}

// --- A whole session, by name and JSON only.

TEST(Session, ThePageDrivesEverythingByName) {
  // Declared before the rig that points at it: locals are destroyed in reverse order, so the rig
  // and the recorder are gone before the server is.
  DevServer srv;
  ASSERT_TRUE(srv.Start());
  zelvo::testing::TempDir files;
  Rig rig({.srv = &srv});
  // Attached before the controller starts, so the recorder also has what the engine publishes
  // during the start. The comparison at the end needs that, because it matches both lists from
  // their first event.
  EventRecorder rec(*rig.engine);
  rig.ctl->Start();
  Service& s = *rig.svc;

  // Compared as text and not as parsed JSON, so the order of the members is pinned as well as
  // their values. Info answers a bare object, without the value and error envelope.
  EXPECT_EQ(s.Call("Info", "[]"),
            R"({"version":"0.1.2","platform":"linux","dev":true,"explorerMenu":false,"simulate":false,"fatal":null,"autostart":false,"fileManagers":false})");
  EXPECT_EQ(s.Call("TakeNotices", ""), "[]");
  EXPECT_EQ(s.Call("Settings", "[]"), R"({"explorerMenu":true,"closeToTray":true,"trayHintShown":false,"notifications":true})");
  json::Value st = rig.Value("Status");
  EXPECT_TRUE(st["account"].is_null());

  // A method with nothing to give back still answers an envelope, with an empty object as its
  // value.
  EXPECT_EQ(s.Call("SignInDev", R"(["anna@zelvo.test"])"), R"({"value":{},"error":null})");
  EXPECT_EQ(rig.Value("Status")["account"]["email"], "anna@zelvo.test");
  EXPECT_EQ(s.Call("ListBoxes", "[]"), R"({"value":[],"error":null})");

  // Counted from the present moment, so the expiry lies a week ahead whenever the test runs.
  const std::string expires = Time::Now().Add(std::chrono::hours(24 * 7)).Format();
  std::string created = s.Call("CreateBox", R"([{"recipientEmail":"bob@example.nl","expiresAt":")" + expires +
                                                R"(","description":"Offerte voor Bob"}])");
  EXPECT_THAT(created, HasSubstr(R"("sharedAt":null)"));
  json::Value box = json::Value::parse(created)["value"];
  const std::string boxID = box["id"].get<std::string>();
  EXPECT_EQ(box["status"], "open");
  // The id goes through jsonString because the arguments are JSON text and a string needs its
  // quotes there.
  std::string opened = s.Call("OpenBox", "[" + jsonString(boxID) + "]");
  EXPECT_THAT(opened, HasSubstr(R"("description":"Offerte voor Bob","files":[],"readyToShare":false)"));

  // The push comes first, so back() is the new file and size() counts it: the three files get
  // 5001, 5002 and 5003 with 1, 2 and 3, which makes their contents differ.
  std::vector<std::string> paths;
  for (std::string name : {"a.txt", "b.pdf", "c.bin"}) {
    paths.push_back(files / name);
    engine::testing::writeFile(paths.back(), engine::testing::contents(5000 + paths.size(), paths.size()));
  }
  // Added last, so the folder is item 3 of the offer, the index checked below.
  ASSERT_EQ(::mkdir((files / "map").c_str(), 0700), 0);
  paths.push_back(files / "map");

  // The service holds back every completion, so the uploads stay under way
  // until the test lets them finish.
  engine::testing::setFaults(srv, R"([{"route":"files.complete","status":503}])");
  json::Value offer = rig.Value("OfferPaths", "[\"dialog\"," + jsonList(paths) + "]");
  // A path that cannot be sent does not make the offer fail: it stays in the list with its reason,
  // next to the three files that can.
  ASSERT_EQ(offer["items"].size(), 4u);
  EXPECT_EQ(offer["items"][3]["reject"], "folder");
  EXPECT_EQ(offer["origin"], "dialog");
  // The offer's id goes first and the box's second; both are plain strings, so swapping them would
  // still pass the type check.
  std::string accepted = s.Call("AcceptOffer", json::Encode(json::StringList({offer["id"], boxID})));
  json::Value added = json::Value::parse(accepted)["value"];
  // The four offered items split into three added and one skipped. Only the added ones get a job,
  // hence three jobs below.
  EXPECT_EQ(added["added"], 3);
  EXPECT_EQ(added["restarted"], 0);
  EXPECT_EQ(added["skipped"], json::Value::parse(R"([{"name":"map","reason":"folder"}])"));
  ASSERT_EQ(added["jobs"].size(), 3u);

  // Looks through the whole history of tray states and not just the latest, since the state wanted
  // may come after ones that count fewer uploads and may itself be replaced. The text after the
  // comma is left open.
  ASSERT_TRUE(rig.host->WaitTrays([](const std::vector<TrayState>& ts) {
    for (const auto& t : ts) {
      if (t.Tooltip.starts_with("Zelvo: 3 uploads bezig, ") && t.CanPause) return true;
    }
    return false;
  })) << "the tray never showed the uploads";
  // This count holds still only while the completions are refused. After clearFaults the jobs may
  // end at any moment, so the checks on running uploads must stay above it.
  EXPECT_EQ(rig.Value("Jobs").size(), 3u);
  EXPECT_TRUE(rig.ctl->QuitNeedsConfirm());

  engine::testing::clearFaults(srv);
  // Each job is awaited by its own id, so the uploads may finish in any order.
  for (const auto& j : added["jobs"]) {
    const std::string id = j["id"].get<std::string>();
    ASSERT_TRUE(rig.host->WaitEvent([&](const Emitted& e) {
      return e.name == "zelvo:job.gone" && e.value()["id"] == id && e.value()["done"] == true;
    }));
  }
  // An idle state can also occur before the uploads, so only the last one counts. Unlike the check
  // during the uploads, this one compares the whole state.
  ASSERT_TRUE(rig.host->WaitTrays([](const auto& ts) { return !ts.empty() && ts.back() == TrayState{"Zelvo", false, false}; }));
  EXPECT_EQ(s.Call("Jobs", "[]"), R"({"value":[],"error":null})");
  EXPECT_FALSE(rig.ctl->QuitNeedsConfirm());
  EXPECT_EQ(rig.Value("OpenBox", "[" + jsonString(boxID) + "]")["readyToShare"], true);

  // The box moves from open to shared to revoked in the calls below. Sharing comes after the check
  // that readyToShare has turned true, which it does once the uploads are done.
  json::Value shared = rig.Value("Share", "[" + jsonString(boxID) + "]");
  EXPECT_EQ(shared["status"], "shared");
  EXPECT_EQ(s.Call("CopyShareLink", "[" + jsonString(boxID) + "]"), R"({"value":{},"error":null})");
  auto clip = rig.Clipboard();
  // Asserted before clip[0] is read, and it also shows that one call copies exactly once. What
  // follows `#k=` is not pinned. A browser keeps the part after `#` to itself and does not send it
  // with the request.
  ASSERT_EQ(clip.size(), 1u);
  EXPECT_THAT(clip[0], StartsWith(srv.Origin() + "/d/" + boxID + "#k="));
  // Asking for the link after copying it gives the very same text, so the two methods must agree
  // on how it is made.
  EXPECT_EQ(rig.Value("ShareLink", "[" + jsonString(boxID) + "]"), clip[0]);
  EXPECT_EQ(s.Call("FinishShare", "[" + jsonString(boxID) + ",false]"), R"({"value":{},"error":null})");
  EXPECT_EQ(rig.Value("Revoke", "[" + jsonString(boxID) + "]")["status"], "revoked");
  // Revoking does not remove the box: it stays in the list under its new status.
  json::Value boxes = rig.Value("ListBoxes");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["status"], "revoked");

  EXPECT_EQ(s.Call("OpenPortal", "[]"), R"({"value":{},"error":null})");
  // The list holds every address opened so far, so this also proves that nothing earlier in the
  // session opened the browser.
  EXPECT_THAT(rig.host->URLs(), ElementsAre(srv.Origin() + "/#/regio"));
  EXPECT_EQ(s.Call("SignOut", "[]"), R"({"value":{},"error":null})");

  // What reached the page is what the engine published, in its order; the
  // totals went from the three uploads back to nothing.
  const size_t n = rec.all().size();
  // The host gets its events later than the recorder, through the pump, so the test waits until at
  // least the `n` events counted above have arrived.
  ASSERT_TRUE(rig.host->WaitEvents([&](const auto& evs) { return engineEvents(evs).size() >= n; }));
  // Taken before `want`: an event published between the two snapshots can then only make `want`
  // longer, never `got`.
  std::vector<Emitted> got = engineEvents(rig.host->Events());
  std::vector<Emitted> want = emittedFor(rec.all());
  ASSERT_LE(got.size(), want.size());
  // The recorder may be ahead of the host, so only the common beginning is compared. With 40
  // events at the host and 42 recorded, the first 40 must match one by one.
  want.resize(got.size());
  EXPECT_EQ(got, want);
  auto totals = rig.host->Named("zelvo:totals");
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back().value()["active"], 0);
  EXPECT_EQ(totals.back().value()["waiting"], 0);
  EXPECT_FALSE(rig.host->CalledOffThePump());
}

// --- Refusals at the entry point.

struct Refusal {
  // Becomes the last part of the test's name, so it must be unique within the table and hold only
  // letters, digits and underscores, as GoogleTest requires.
  std::string name;
  std::string method;
  std::string args;
  std::string code;
  std::string message;
  bool atEntry = true;  // refused before any method ran: the value is null

  // GoogleTest finds this by argument-dependent lookup and prints the case's name; without it a
  // failure would show the struct as raw bytes.
  friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

// Holds no state of its own: the test body builds a new Rig for each row, so no row can see what
// another one left behind.
class Refusals : public ::testing::TestWithParam<Refusal> {};

// Gives balanced brackets, for example `[[]]` for 2. The text is well-formed JSON at any depth, so
// a refusal of deep(200) is about the nesting and not the syntax.
std::string deep(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The controller is started first because a call that needs the engine waits for the start. No
// server is given, so the refusals must come about without one.
TEST_P(Refusals, AnswerAnErrorAndLeaveTheEngineAlone) {
  const Refusal& c = GetParam();
  Rig rig;
  rig.ctl->Start();
  json::Value r = rig.Call(c.method, c.args);
  expectEnvelope(r);
  EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
  EXPECT_EQ(r["error"]["message"], c.message);
  EXPECT_EQ(r["error"]["retryable"], false);
  // The other rows are refused inside the method itself. Such a reply may carry the method's own
  // empty value beside the error, so the value is left unchecked there.
  if (c.atEntry) {
    EXPECT_TRUE(r["value"].is_null()) << r.dump();
  }
  // Nothing reached the engine: no offer made, nobody signed in.
  auto offers = rig.engine->Offers(Background());
  // Fatal, because the result is dereferenced on the next line.
  ASSERT_OK(offers);
  EXPECT_TRUE(offers->empty());
  auto st = rig.engine->Status(Background());
  ASSERT_OK(st);
  EXPECT_FALSE(st->Account);
}

// The shared end of the message for arguments that are valid JSON but no list, that are broken, or
// that are nested too deep; the page cannot tell these apart.
const char kNotAList[] = " zijn geen geldige JSON-lijst.";

// Method names match by exact case, and an unknown one is echoed back cut to 64 characters: 100
// times X comes back as 64 and three dots. Arguments are numbered from 1, so a wrong second one is
// "Argument 2", and the count is worded in the singular for one argument. A wrong type inside a
// list or record is reported against the whole argument. The four rows ending in false pass these
// checks and are refused by the method.
INSTANTIATE_TEST_SUITE_P(
    Entry, Refusals,
    ::testing::Values(
        Refusal{"UnknownMethod", "Nope", "[]", "internal", "Onbekende opdracht \"Nope\"."},
        Refusal{"EmptyName", "", "[]", "internal", "Onbekende opdracht \"\"."},
        Refusal{"NameInOtherCase", "listboxes", "[]", "internal", "Onbekende opdracht \"listboxes\"."},
        Refusal{"EngineOnlyOperation", "OfferURL", "[\"durizud://v1/sp/x\"]", "internal",
                "Onbekende opdracht \"OfferURL\"."},
        Refusal{"LongName", std::string(100, 'X'), "[]", "internal",
                "Onbekende opdracht \"" + std::string(64, 'X') + "...\"."},
        Refusal{"TooManyArgs", "ListBoxes", "[1]", "invalid_input", "ListBoxes verwacht 0 argumenten, niet 1."},
        Refusal{"TooFewArgs", "OpenBox", "[]", "invalid_input", "OpenBox verwacht 1 argument, niet 0."},
        Refusal{"OneOfTwo", "SaveSettings", "[true]", "invalid_input", "SaveSettings verwacht 2 argumenten, niet 1."},
        Refusal{"SignInWithTwo", "SignInDev", R"(["a@b.nl","x"])", "invalid_input",
                "SignInDev verwacht 1 argument, niet 2."},
        Refusal{"NumberForText", "SignInDev", "[1]", "invalid_input", "Argument 1 van SignInDev heeft een ongeldig type."},
        Refusal{"NullForText", "OpenBox", "[null]", "invalid_input", "Argument 1 van OpenBox heeft een ongeldig type."},
        Refusal{"ObjectForText", "SignInDev", R"([{"email":"a@b.nl"}])", "invalid_input",
                "Argument 1 van SignInDev heeft een ongeldig type."},
        Refusal{"TextForBool", "SaveSettings", R"(["ja",true])", "invalid_input",
                "Argument 1 van SaveSettings heeft een ongeldig type."},
        Refusal{"NumberForBool", "SaveSettings", "[true,1]", "invalid_input",
                "Argument 2 van SaveSettings heeft een ongeldig type."},
        Refusal{"TextForBoolLater", "FinishShare", R"(["id","true"])", "invalid_input",
                "Argument 2 van FinishShare heeft een ongeldig type."},
        Refusal{"TextForList", "OfferPaths", R"(["drop","/a"])", "invalid_input",
                "Argument 2 van OfferPaths heeft een ongeldig type."},
        Refusal{"NumberInList", "OfferPaths", R"(["drop",["/a",2]])", "invalid_input",
                "Argument 2 van OfferPaths heeft een ongeldig type."},
        Refusal{"TextForRecord", "CreateBox", R"(["bob@example.nl"])", "invalid_input",
                "Argument 1 van CreateBox heeft een ongeldig type."},
        Refusal{"BadMemberInRecord", "CreateBox", R"([{"recipientEmail":"bob@example.nl","expiresAt":5}])",
                "invalid_input", "Argument 1 van CreateBox heeft een ongeldig type."},
        Refusal{"ObjectForArgs", "ListBoxes", "{}", "invalid_input", std::string("De argumenten van ListBoxes") + kNotAList},
        Refusal{"NullForArgs", "ListBoxes", "null", "invalid_input", std::string("De argumenten van ListBoxes") + kNotAList},
        Refusal{"BrokenArgs", "OpenBox", "[\"x\"", "invalid_input", std::string("De argumenten van OpenBox") + kNotAList},
        Refusal{"TooDeepArgs", "OfferPaths", "[\"drop\"," + deep(200) + "]", "invalid_input",
                std::string("De argumenten van OfferPaths") + kNotAList},
        Refusal{"ShellOrigin", "OfferPaths", R"(["shell",["/a"]])", "invalid_input",
                "Onbekende herkomst van de bestanden.", false},
        Refusal{"EmptyOrigin", "OfferPaths", R"(["",["/a"]])", "invalid_input", "Onbekende herkomst van de bestanden.", false},
        Refusal{"OriginInCapitals", "OfferPaths", R"(["Drop",["/a"]])", "invalid_input",
                "Onbekende herkomst van de bestanden.", false},
        Refusal{"SimulatorAbsent", "SimulateOffer", R"(["durizud"])", "forbidden", "Dit kan alleen in een ontwikkelbuild.", false}),
    [](const auto& info) { return info.param.name; });

// An empty text, spaces alone and an empty list with blanks inside or around it all mean no
// arguments. That leniency stops there: the table above has `null` and `{}` refused for a method
// that takes none.
TEST(Entry, BlankArgumentsCountAsNone) {
  Rig rig;
  rig.ctl->Start();
  for (std::string args : {"", "  ", "[]", " [ ] \n"}) {
    json::Value r = rig.Call("Offers", args);
    expectEnvelope(r);
    EXPECT_TRUE(r["error"].is_null()) << "args \"" << args << "\": " << r.dump();
    EXPECT_EQ(r["value"], json::Value::array());
  }
}

// The page's bridge (OPERATIONS in bridge.js) names every method the
// service has, and takes each answer in the shape the service gives it: a
// method added on one side only, or answered differently, fails here.
TEST(Entry, TheMethodsAreThoseOfThePagesBridge) {
  // Read from the source tree, so the test needs the sources at the path fixed when it was built.
  // If the file cannot be read, the marker text holds no OPERATIONS and the first assertion fails.
  std::string js = readText(std::string(ZELVO_SOURCE_DIR) + "/frontend/dist/js/bridge.js");
  size_t from = js.find("const OPERATIONS = {");
  ASSERT_NE(from, std::string::npos) << "no OPERATIONS in bridge.js";
  // The table ends at the first closing brace at the very start of a line; an indented one does
  // not end it.
  size_t to = js.find("\n};", from);
  ASSERT_NE(to, std::string::npos);
  const std::string block = js.substr(from, to - from);
  // Translates the constants used in the script into the words Service::Answers gives, so both
  // sides can be compared directly.
  const std::map<std::string, std::string> words = {
      {"PLAIN", "plain"}, {"PLAIN_NOTHING", "plain-nothing"}, {"REPLY", "reply"}, {"NOTHING", "nothing"}};
  std::map<std::string, std::string> page;
  // Matches a line such as `box: ["OpenBox", REPLY],` and captures the method and the shape. The
  // entry must be in this form, trailing comma included: one written otherwise is not picked up,
  // and its method is then reported as absent from the table. The raw string has its own delimiter
  // because the pattern itself contains `)"`.
  static const std::regex entry(R"re(\n\s*\w+: \["(\w+)", (\w+)\],)re");
  for (std::sregex_iterator it(block.begin(), block.end(), entry), end; it != end; ++it) {
    auto w = words.find((*it)[2]);
    ASSERT_NE(w, words.end()) << "unknown answer shape " << (*it)[2] << " of " << (*it)[1];
    // emplace does not overwrite, so a method listed twice gives false here instead of passing
    // unnoticed.
    EXPECT_TRUE(page.emplace((*it)[1], w->second).second) << (*it)[1] << " twice in OPERATIONS";
  }
  // Without any match the loop above would have checked nothing, so the cause is reported here
  // with the text that was searched.
  ASSERT_FALSE(page.empty()) << block;

  std::map<std::string, std::string> service;
  for (std::string_view m : Service::Methods()) service.emplace(m, Service::Answers(m));
  // The comparison runs both ways: this loop finds methods the page lacks or reads in another
  // shape, the loop after it finds names the service does not have. The failures are not fatal, so
  // one run lists every difference.
  for (const auto& [m, how] : service) {
    EXPECT_FALSE(how.empty()) << m;
    auto p = page.find(m);
    if (p == page.end()) {
      ADD_FAILURE() << m << " is not in bridge.js's OPERATIONS";
      continue;
    }
    EXPECT_EQ(p->second, how) << m;
  }
  for (const auto& [m, how] : page) EXPECT_TRUE(service.contains(m)) << m << " is in OPERATIONS but not a method";
  // An unknown method has the empty shape, which is why an empty shape counts as a failure for a
  // real one.
  EXPECT_EQ(Service::Answers("NoSuchMethod"), "");
}

// --- The shell's own methods.

// Notifications live in the settings file; start at log-in is whatever
// the autostart folder holds, read on every call.
TEST(ShellMethods, DesktopSettingsFollowTheFileAndTheAutostartFolder) {
  // The hooks below capture these locals by reference, so they are declared before the rig and
  // outlive it. The file's presence is the whole autostart state, and `refuse` lets the test make
  // the setter fail later on.
  zelvo::testing::TempDir folder;
  const std::string entry = folder / "zelvo-desktop.desktop";
  bool refuse = false;
  Rig rig({.autostart = [&] { return fs::ReadFile(entry).has_value(); },
           .setAutostart = [&](bool on) -> Err {
             // Checked before anything is touched, so a refused change leaves the file as it was.
             // A default Err means success.
             if (refuse) return Err::New("alleen lezen");
             if (!on) return ::unlink(entry.c_str()) == 0 ? Err() : Err::New("weg");
             std::ofstream(entry) << "[Desktop Entry]\n";
             return Err();
           }});
  rig.ctl->Start();
  // Tells whether autostart can be set at all, not whether it is on: DesktopSettings answers false
  // at the same moment.
  EXPECT_TRUE(rig.Call("Info")["autostart"].get<bool>());
  EXPECT_EQ(rig.svc->Call("DesktopSettings", "[]"), R"({"notifications":true,"autostart":false})");

  // Notifications come first and autostart second. The reply carries the state after the save.
  EXPECT_EQ(rig.svc->Call("SaveDesktopSettings", "[false,true]"),
            R"({"value":{"notifications":false,"autostart":true},"error":null})");
  // Loads the settings from disk, so this shows that the value was stored and not just kept in
  // memory.
  EXPECT_FALSE(LoadSettings(rig.dataDir).Notifications);
  EXPECT_TRUE(fs::ReadFile(entry).has_value());

  // Removed by hand: the page sees it the next time it asks.
  ASSERT_EQ(::unlink(entry.c_str()), 0);
  // Notifications keep the false saved above, since removing the entry touches only the autostart
  // state.
  EXPECT_EQ(rig.svc->Call("DesktopSettings", "[]"), R"({"notifications":false,"autostart":false})");

  refuse = true;
  // Both values ask for a change, so the call has two steps and only the second one fails. The
  // page gets a general message; the hook's own text does not appear in it.
  json::Value r = rig.Call("SaveDesktopSettings", "[true,true]");
  EXPECT_EQ(r["error"]["message"], "Starten bij het inloggen kon niet worden aangepast.") << r.dump();
  EXPECT_EQ(r["error"]["code"], "internal");
  // The notification setting was kept before the autostart change failed.
  EXPECT_TRUE(LoadSettings(rig.dataDir).Notifications);
}

// Asking for autostart without hooks is no error: the reply simply says it is still off, while the
// notification setting is saved. Both arguments remain required.
TEST(ShellMethods, WithoutAutostartHooksOnlyNotificationsChange) {
  Rig rig;
  rig.ctl->Start();
  EXPECT_FALSE(rig.Call("Info")["autostart"].get<bool>());
  EXPECT_EQ(rig.svc->Call("SaveDesktopSettings", "[false,true]"),
            R"({"value":{"notifications":false,"autostart":false},"error":null})");
  EXPECT_EQ(rig.Call("SaveDesktopSettings", "[false]")["error"]["code"], "invalid_input");
}

// "Verstuur met Zelvo" in the file managers: the state is what their
// folders hold, asked afresh; the hooks are called only for a change.
TEST(ShellMethods, FileManagersFollowTheirFolders) {
  // Captured by reference, so the test can change the state behind the service's back. `calls`
  // goes up before `refuse` is looked at, so failed attempts count too.
  bool installed = false, refuse = false;
  int calls = 0;
  Rig rig({.fileManagers = [&] { return installed; },
           .setFileManagers = [&](bool on) -> Err {
             ++calls;
             if (refuse) return Err::New("alleen lezen");
             installed = on;
             return Err();
           }});
  rig.ctl->Start();
  EXPECT_TRUE(rig.Call("Info")["fileManagers"].get<bool>());
  // The rows run in order against one rig and `calls` is a running total, so a row cannot be moved
  // or added without adjusting those after it. The third row asks for what is already there, and
  // the total stays at 1.
  struct {
    const char* args;
    bool byHand;  // the folders' state set before the call
    std::string want;
    int calls;
  } cases[] = {
      {"[]", false, "false", 0},
      {"[true]", false, R"({"value":true,"error":null})", 1},
      {"[true]", true, R"({"value":true,"error":null})", 1},  // already there: nothing written
      {"[false]", true, R"({"value":false,"error":null})", 2},
      {"[]", true, "true", 2},                                  // put back by hand: seen
  };
  for (const auto& c : cases) {
    installed = c.byHand;
    // An empty list stands for the reading method, anything else for the setter. The first answers
    // a bare true or false, the second an envelope.
    EXPECT_EQ(rig.svc->Call(std::string(c.args) == "[]" ? "FileManagers" : "SetFileManagers", c.args), c.want) << c.args;
    EXPECT_EQ(calls, c.calls) << c.args;
  }
  refuse = true;
  // The state must differ from what is asked for: with the entries already installed the hook
  // would not be called and could not fail.
  installed = false;
  json::Value r = rig.Call("SetFileManagers", "[true]");
  EXPECT_EQ(r["error"]["code"], "internal") << r.dump();
  EXPECT_EQ(r["error"]["message"], "Het menu van de bestandsbeheerders kon niet worden aangepast.");
  EXPECT_EQ(rig.Call("SetFileManagers", "[]")["error"]["code"], "invalid_input");
}

// Reading without hooks gives a plain false, but setting is refused. This differs from autostart,
// where the same wish is answered with false and no error.
TEST(ShellMethods, WithoutFileManagerHooksNothingIsOffered) {
  Rig rig;
  rig.ctl->Start();
  EXPECT_FALSE(rig.Call("Info")["fileManagers"].get<bool>());
  EXPECT_EQ(rig.svc->Call("FileManagers", "[]"), "false");
  EXPECT_EQ(rig.Call("SetFileManagers", "[true]")["error"]["code"], "invalid_input");
}

// Settings and TakeNotices are called before Start on the test's own thread, so the test would
// hang if either of them waited for the start.
TEST(ShellMethods, FatalControllerAnswersWithItsError) {
  Rig rig({.noEngine = true, .buildErr = core::MakeError("secret_store", "De sleutelbos ontbreekt.", false)});
  // Settings and notices do not wait for the start.
  EXPECT_EQ(rig.svc->Call("Settings", "[]"), R"({"explorerMenu":true,"closeToTray":true,"trayHintShown":false,"notifications":true})");
  EXPECT_EQ(rig.svc->Call("TakeNotices", "[]"), "[]");
  rig.ctl->Start();
  const std::string fatal = R"({"code":"secret_store","message":"De sleutelbos ontbreekt.","retryable":false})";
  // Info still answers normally when the engine could not be built, and carries the error in its
  // `fatal` member.
  EXPECT_EQ(rig.svc->Call("Info", "[]"),
            R"({"version":"0.1.2","platform":"linux","dev":true,"explorerMenu":false,"simulate":false,"fatal":)" +
                fatal + R"(,"autostart":false,"fileManagers":false})");
  // The value stays an empty list beside the error, where a refusal at the entry point gives null.
  EXPECT_EQ(rig.svc->Call("ListBoxes", "[]"), R"({"value":[],"error":)" + fatal + "}");
  // The fatal error goes before a method's own checks: on a working controller the origin "shell"
  // gives invalid_input and SimulateOffer gives forbidden, yet here both answer with the fatal
  // error.
  for (std::string m : {"Status", "SignInDev", "OfferPaths", "SaveSettings", "PickFiles", "OpenPortal", "SimulateOffer"}) {
    std::string args = m == "SignInDev" ? R"(["a@b.nl"])" : m == "OfferPaths" ? R"(["shell",["/a"]])"
                       : m == "SaveSettings" ? "[false,false]" : m == "SimulateOffer" ? R"(["shell"])" : "[]";
    json::Value r = rig.Call(m, args);
    EXPECT_EQ(json::Encode(json::Ordered::parse(r["error"].dump())), fatal) << m;
  }
  // These two keep working without an engine, and Quit still reaches the host, so the user can
  // always close the program.
  EXPECT_EQ(rig.svc->Call("CancelSignIn", "[]"), "null");
  EXPECT_EQ(rig.svc->Call("Quit", "[]"), "null");
  EXPECT_EQ(rig.host->Quits(), 1);
  EXPECT_EQ(rig.host->Shows(), 0);
  EXPECT_TRUE(rig.host->URLs().empty());
  // The settings call above was refused whole: the file was not written.
  EXPECT_EQ(readText(rig.dataDir + "/shell.json"), "<missing>");
}

// The early call needs a thread of its own because it blocks until Start, which this thread makes
// later.
TEST(ShellMethods, ACallBeforeTheStartWaitsForIt) {
  DevServer srv;
  ASSERT_TRUE(srv.Start());
  Rig rig({.srv = &srv});
  std::string early;
  std::thread caller([&] { early = rig.svc->Call("ListBoxes", "[]"); });
  // Cancelled before it is used, so the call below returns at once instead of waiting for a start
  // that this same thread has yet to make. The error is retryable, since the same call can succeed
  // after the start.
  auto [gone, cancel] = WithCancel(Background());
  cancel();
  // A caller that gives up before the start hears so.
  json::Value r = rig.Call("ListBoxes", "[]", gone);
  EXPECT_EQ(r["error"]["code"], "offline") << r.dump();
  EXPECT_EQ(r["error"]["retryable"], true);
  rig.ctl->Start();
  // The other thread writes `early`, so it may be read only after the join.
  caller.join();
  // The engine answered, and it had been started: nobody is signed in yet.
  EXPECT_EQ(json::Value::parse(early)["error"]["code"], "not_signed_in") << early;
}

// A production build offers no simulator, whatever the engine.
TEST(ShellMethods, ProductionBuild) {
  // The reply to SimulateOffer is the same as in a development build without a simulator, so the
  // page has one refusal to handle for both.
  Rig rig({.dev = false});
  rig.ctl->Start();
  EXPECT_EQ(rig.svc->Call("Info", "[]"),
            R"({"version":"0.1.2","platform":"linux","dev":false,"explorerMenu":false,"simulate":false,"fatal":null,"autostart":false,"fileManagers":false})");
  json::Value r = rig.Call("SimulateOffer", R"(["shell"])");
  EXPECT_EQ(r["error"]["code"], "forbidden");
  EXPECT_EQ(r["error"]["message"], "Dit kan alleen in een ontwikkelbuild.");
}

TEST(ShellMethods, SaveSettingsWritesTheFile) {
  Rig rig;
  rig.ctl->Start();
  EXPECT_EQ(rig.svc->Call("SaveSettings", "[false,false]"),
            R"({"value":{"explorerMenu":false,"closeToTray":false,"trayHintShown":false,"notifications":true},"error":null})");
  // The two arguments set only the first two members; the others keep their values and are written
  // along. The file has a version member and a final newline, neither of which is in the reply.
  EXPECT_EQ(readText(rig.dataDir + "/shell.json"),
            "{\"v\":1,\"explorerMenu\":false,\"closeToTray\":false,\"trayHintShown\":false,\"notifications\":true}\n");
  EXPECT_EQ(rig.svc->Call("Settings", "[]"), R"({"explorerMenu":false,"closeToTray":false,"trayHintShown":false,"notifications":true})");
}

// The upload limit: saved in its own file, applied to the program's
// limiter at once and read back; a value that is no whole number of kbit/s
// in range changes nothing. A controller built later applies the saved one.
TEST(ShellMethods, UploadLimitIsSavedAppliedAndChecked) {
  Rig rig;
  rig.ctl->Start();
  EXPECT_EQ(rig.svc->Call("UploadLimit", "[]"), "0");
  // The limit goes in as text and comes back as a number. It is in kbit/s while the limiter counts
  // bytes: 8000 × 1000 / 8 = 1,000,000.
  EXPECT_EQ(rig.svc->Call("SetUploadLimit", R"(["8000"])"), R"({"value":8000,"error":null})");
  EXPECT_EQ(readText(rig.dataDir + "/uploadlimit.json"), "{\"v\":1,\"kbit\":8000}\n");
  EXPECT_EQ(net::ProgramLimiter()->Rate(), 1'000'000);  // 8 Mbit/s in bytes a second
  EXPECT_EQ(rig.svc->Call("UploadLimit", "[]"), "8000");
  // The range in the message is 10 to 100,000,000 kbit/s, so "9" and "100000001" lie one step
  // outside it at either end. Empty text is refused too and does not mean no limit.
  for (const char* bad : {R"(["-1"])", R"(["snel"])", R"(["1.5"])", R"(["100000001"])", R"([""])", R"(["9"])"}) {
    SCOPED_TRACE(bad);
    json::Value r = rig.Call("SetUploadLimit", bad);
    EXPECT_EQ(r["error"]["code"], "invalid_input");
    EXPECT_EQ(r["error"]["message"], "Vul een snelheid in van 0,01 tot 100.000 Mbit/s.");
  }
  EXPECT_EQ(rig.svc->Call("UploadLimit", "[]"), "8000");
  EXPECT_EQ(net::ProgramLimiter()->Rate(), 1'000'000);

  // Cleared first, so the rate seen next can only come from the new controller. Building it is
  // enough; it is never started.
  net::ProgramLimiter()->SetRate(0);
  shell::Options o;
  o.DataDir = rig.dataDir;
  auto again = shell::NewController(std::move(o));
  EXPECT_EQ(net::ProgramLimiter()->Rate(), 1'000'000) << "the saved limit was not applied at the start";
  // Zero is accepted although it lies below the smallest speed in the message. The limiter is
  // shared by the whole process, so this also leaves it without a rate for the tests that follow.
  EXPECT_EQ(rig.svc->Call("SetUploadLimit", R"(["0"])"), R"({"value":0,"error":null})");
  EXPECT_EQ(net::ProgramLimiter()->Rate(), 0);
}

// The file cannot be replaced: the reply says so, and the new values hold
// for this run all the same.
TEST(ShellMethods, SaveSettingsThatCannotBeWritten) {
  Rig rig;
  rig.ctl->Start();
  // A directory with a file in it stands where the settings file belongs. A file cannot be renamed
  // over it, whatever rights the test runs with, so the save is bound to fail.
  ASSERT_EQ(::mkdir((rig.dataDir + "/shell.json").c_str(), 0700), 0);
  { std::ofstream(rig.dataDir + "/shell.json/x") << "x"; }
  json::Value r = rig.Call("SaveSettings", "[true,false]");
  expectEnvelope(r);
  EXPECT_EQ(r["error"]["code"], "internal");
  EXPECT_EQ(r["error"]["message"], "De instellingen konden niet worden bewaard.");
  // closeToTray was true by default, so the false here shows that the new value took hold although
  // it was not written.
  EXPECT_EQ(rig.svc->Call("Settings", "[]"), R"({"explorerMenu":true,"closeToTray":false,"trayHintShown":false,"notifications":true})");
}

TEST(ShellMethods, TheRegisterHookFollowsTheSetting) {
  // Guards `calls` and `fail`, which the hook uses on whatever thread it is called from.
  std::mutex mu;
  std::vector<bool> calls;
  bool fail = false;
  Rig rig({.registerHook = [&](bool on) -> Err {
    std::lock_guard lk(mu);
    calls.push_back(on);
    return fail ? Err::New("geen menu") : Err();
  }});
  rig.ctl->Start();
  EXPECT_EQ(rig.Call("Info")["explorerMenu"], true);
  rig.Value("SaveSettings", "[false,true]");
  rig.Value("SaveSettings", "[false,false]");  // unchanged: not called
  {
    std::lock_guard lk(mu);
    // The first entry comes from before any save, when the menu is on by default. The first save
    // turns it off and adds the second; the later save changes only closeToTray and adds nothing.
    EXPECT_THAT(calls, ElementsAre(true, false));
    fail = true;
  }
  json::Value r = rig.Call("SaveSettings", "[true,false]");
  EXPECT_EQ(r["error"]["message"], "Het menu van de Verkenner kon niet worden aangepast.");
  // Not rolled back: the setting is stored.
  EXPECT_TRUE(LoadSettings(rig.dataDir).ExplorerMenu);
}

// Picking nothing is a success with an empty list, and a dialog that fails gives an empty list
// with an error, so the error member is what separates the two.
TEST(ShellMethods, PickFiles) {
  Rig rig;
  rig.ctl->Start();
  EXPECT_EQ(rig.svc->Call("PickFiles", "[]"), R"({"value":[],"error":null})");
  rig.host->SetPicked(std::vector<std::string>{"/data/a.txt", "/data/b.txt"});
  EXPECT_EQ(rig.svc->Call("PickFiles", "[]"), R"({"value":["/data/a.txt","/data/b.txt"],"error":null})");
  rig.host->SetPicked(Fail(Err::New("geen venster")));
  EXPECT_EQ(rig.svc->Call("PickFiles", "[]"),
            R"({"value":[],"error":{"code":"internal","message":"Het bestandsvenster kon niet worden geopend.","retryable":false}})");
}

TEST(ShellMethods, OpenPortalWhenTheBrowserFails) {
  Rig rig;  // its engine's address is https://127.0.0.1:9
  rig.ctl->Start();
  EXPECT_EQ(rig.svc->Call("OpenPortal", "[]"), R"({"value":{},"error":null})");
  rig.host->SetOpenError(Err::New("geen browser"));
  json::Value r = rig.Call("OpenPortal");
  EXPECT_EQ(r["error"]["message"], "De browser kon niet worden geopend. Open het portaal zelf: 127.0.0.1:9.");
  // The host notes an address before its outcome matters, so the failed attempt is listed as well
  // as the one that worked.
  EXPECT_THAT(rig.host->URLs(), ElementsAre("https://127.0.0.1:9/#/regio", "https://127.0.0.1:9/#/regio"));
}

// --- Many calls at once.

TEST(Concurrency, AThousandCallsFromEightThreads) {
  Rig rig;
  rig.ctl->Start();
  zelvo::testing::TempDir files;
  // A real file, so that the OfferPaths calls in the mix have something they can offer.
  engine::testing::writeFile(files / "a.txt", "hallo");
  const std::string offerArgs = "[\"drop\"," + jsonList({files / "a.txt"}) + "]";
  struct call {
    std::string method, args;
    std::function<bool(const json::Value&)> ok;
  };
  // For replies in an envelope. Info, Settings and TakeNotices answer bare values, so they bring
  // their own checks in the table.
  auto succeeded = [](const json::Value& r) { return r.is_object() && r.size() == 2 && r["error"].is_null(); };
  auto refused = [](std::string code) {
    // The code is captured by value because the check is called long after this function has
    // returned; a reference to the parameter would dangle.
    return [code](const json::Value& r) { return r.is_object() && r.size() == 2 && r["error"]["code"] == code; };
  };
  const std::vector<call> mix = {
      {"Info", "[]", [](const json::Value& r) { return r["fatal"].is_null() && r["platform"] == "linux"; }},
      {"Settings", "[]", [](const json::Value& r) { return r.is_object() && r.contains("closeToTray"); }},
      {"TakeNotices", "[]", [](const json::Value& r) { return r.is_array(); }},
      {"Offers", "[]", succeeded},
      {"Jobs", "[]", succeeded},
      {"OfferPaths", offerArgs, succeeded},
      {"DiscardOffer", R"(["00000000-0000-4000-8000-000000000000"])", succeeded},
      {"SaveSettings", "[true,false]", succeeded},
      {"SaveSettings", "[false,true]", succeeded},
      {"PauseAll", "[]", succeeded},
      {"ResumeAll", "[]", succeeded},
      {"Nope", "[]", refused("internal")},
      {"OpenBox", "[1]", refused("invalid_input")},
      {"OfferPaths", R"(["shell",["/a"]])", refused("invalid_input")},
  };
  // Eight threads of 125 calls make the thousand.
  constexpr int kThreads = 8, kPerThread = 125;
  std::atomic<int> bad{0}, done{0};
  std::mutex mu;
  std::string firstBad;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    // `t` is copied because the loop goes on changing it while the thread runs; the rest is shared
    // by reference and outlives the join.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // With 14 entries, even threads start at the first and odd ones at the eighth, a
        // SaveSettings, so reads and saves overlap from the outset. In 125 steps each thread goes
        // through the whole table at least eight times.
        const call& c = mix[(t * 7 + i) % mix.size()];
        std::string text = rig.svc->Call(c.method, c.args);
        auto v = json::Parse(text);
        if (!v || !c.ok(*v)) {
          // The increment gives the old count, so exactly one thread sees zero and keeps its reply
          // as the example for the failure message.
          if (bad++ == 0) {
            std::lock_guard lk(mu);
            firstBad = c.method + ": " + text;
          }
        }
        done++;
      }
    });
  }
  // All threads must have ended before `firstBad` and the file are read below.
  for (auto& t : ts) t.join();
  EXPECT_EQ(done.load(), kThreads * kPerThread);
  EXPECT_EQ(bad.load(), 0) << firstBad;
  // The last save won in memory, and the file holds one of the two forms
  // whole.
  const std::string file = readText(rig.dataDir + "/shell.json");
  // Which save came last depends on the scheduling, so either form is right. A half-written file,
  // or one that mixes the two saves, equals neither.
  EXPECT_TRUE(file == EncodeSettings({true, false, false}) || file == EncodeSettings({false, true, false})) << file;
  EXPECT_FALSE(rig.host->CalledOffThePump());
}

}  // namespace
}  // namespace zelvo::shell
