// The controller over a real engine: what closing the window means, and
// how launches become offers and notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "durizud/handoff.h"
#include "harness.h"
#include "support/matchers.h"
#include "engine/engine_peer.h"

namespace zelvo::shell {
namespace {

using namespace testing;  // the shell harness: Rig, Emitted, DevServer, ...
using ::testing::ElementsAre;

std::string readText(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r ? *r : "<missing>";
}

// Puts totals into the engine's event stream, as its queue would, and waits
// until the host has them (the controller applies them on the way).
void publishTotals(Rig& rig, const core::Totals& t) {
  peer(rig.engine).emit(core::event_type::kTotals, t);
  const std::string want = json::Encode(core::ToJSON(t));
  ASSERT_TRUE(rig.host->WaitEvent([&](const Emitted& e) { return e.name == "zelvo:totals" && e.data == want; }));
}

// --- Closing and quitting.

enum class Running { None, Active, Waiting, Paused, Failed };

void PrintTo(Running r, std::ostream* os) {
  static const char* const names[] = {"Nothing", "Active", "Waiting", "Paused", "Failed"};
  *os << names[static_cast<int>(r)];
}

core::Totals totalsFor(Running r) {
  core::Totals t;
  switch (r) {
    case Running::None: break;
    case Running::Active: t.Active = 2, t.SentBytes = 10, t.TotalBytes = 40; break;
    case Running::Waiting: t.Waiting = 1; break;
    case Running::Paused: t.Paused = 3; break;
    case Running::Failed: t.Failed = 1; break;
  }
  return t;
}

std::string caseName(const std::tuple<Running, bool, bool>& p) {
  static const char* const names[] = {"Nothing", "Active", "Waiting", "Paused", "Failed"};
  return std::string(names[static_cast<int>(std::get<0>(p))]) + (std::get<1>(p) ? "_ToTray" : "_NoTray") +
         (std::get<2>(p) ? "_HintShown" : "_HintNew");
}

class CloseTable : public ::testing::TestWithParam<std::tuple<Running, bool, bool>> {};

TEST_P(CloseTable, ActionAndSettingsFile) {
  auto [running, closeToTray, hintShown] = GetParam();
  zelvo::testing::TempDir dir;
  // Written by hand, not in the program's own form, so that any rewrite of
  // the file shows.
  const std::string before = std::string("{ \"v\": 1, \"closeToTray\": ") + (closeToTray ? "true" : "false") +
                             ", \"trayHintShown\": " + (hintShown ? "true" : "false") + " }\n";
  {
    std::ofstream f(dir / "shell.json");
    f << before;
  }
  Rig rig({.dataDir = dir.path()});
  rig.ctl->Start();
  publishTotals(rig, totalsFor(running));

  const bool uploads = running == Running::Active || running == Running::Waiting;
  EXPECT_EQ(rig.ctl->QuitNeedsConfirm(), uploads);

  CloseAction want = CloseAction::Quit;
  if (uploads) want = !closeToTray ? CloseAction::Ask : hintShown ? CloseAction::Hide : CloseAction::HideAndHint;
  EXPECT_EQ(rig.ctl->OnWindowClose(), want);

  if (want == CloseAction::HideAndHint) {
    const std::string after = "{\"v\":1,\"explorerMenu\":true,\"closeToTray\":true,\"trayHintShown\":true,\"notifications\":true}\n";
    EXPECT_EQ(readText(dir / "shell.json"), after);
    EXPECT_TRUE(rig.ctl->Settings().TrayHintShown);
    // The hint is shown once per settings file: the next close only hides,
    // and so does a controller made afresh over the same folder.
    EXPECT_EQ(rig.ctl->OnWindowClose(), CloseAction::Hide);
    EXPECT_EQ(readText(dir / "shell.json"), after);
    EXPECT_TRUE(LoadSettings(dir.path()).TrayHintShown);
  } else {
    EXPECT_EQ(readText(dir / "shell.json"), before);
    EXPECT_EQ(rig.ctl->OnWindowClose(), want);
    EXPECT_EQ(readText(dir / "shell.json"), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Combinations, CloseTable,
                         ::testing::Combine(::testing::Values(Running::None, Running::Active, Running::Waiting,
                                                              Running::Paused, Running::Failed),
                                            ::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) { return caseName(info.param); });

// Two closes at the same moment show the hint once between them.
TEST(Close, ConcurrentClosesShowTheHintOnce) {
  Rig rig;
  rig.ctl->Start();
  publishTotals(rig, totalsFor(Running::Active));
  std::atomic<int> hints{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&] {
      if (rig.ctl->OnWindowClose() == CloseAction::HideAndHint) hints++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(hints.load(), 1);
}

// The first totals come from the engine's job list when no totals event
// has arrived: a controller started over a queue that holds work knows
// at once that closing must not quit. Here the list is empty: idle tray.
TEST(Close, StartShowsTheTrayOfTheJobList) {
  Rig rig;
  rig.ctl->Start();
  ASSERT_TRUE(rig.host->WaitTrays([](const auto& ts) { return !ts.empty(); }));
  EXPECT_EQ(rig.host->Trays().front(), (TrayState{"Zelvo", false, false}));
  EXPECT_EQ(rig.ctl->OnWindowClose(), CloseAction::Quit);
}

TEST(Close, TotalsEventsDriveTheTray) {
  Rig rig;
  rig.ctl->Start();
  publishTotals(rig, totalsFor(Running::Active));
  publishTotals(rig, totalsFor(Running::Paused));
  publishTotals(rig, totalsFor(Running::None));
  auto trays = rig.host->Trays();
  ASSERT_GE(trays.size(), 3u);
  EXPECT_THAT(std::vector<TrayState>(trays.end() - 3, trays.end()),
              ElementsAre(TrayState{"Zelvo: 2 uploads bezig, 25%", true, false},
                          TrayState{"Zelvo: 3 uploads gepauzeerd", false, true}, TrayState{"Zelvo", false, false}));
  EXPECT_EQ(rig.ctl->Totals(), totalsFor(Running::None));
  EXPECT_FALSE(rig.host->CalledOffThePump());
}

// --- Launches.

// The offers of one origin the host received, as JSON text.
std::vector<std::string> offersFrom(const std::vector<Emitted>& events, std::string_view origin) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name == "zelvo:offer" && e.value()["origin"] == origin) out.push_back(e.data);
  }
  return out;
}
std::vector<std::string> offersFrom(Rig& rig, std::string_view origin) { return offersFrom(rig.host->Events(), origin); }

std::vector<std::string> itemPaths(const json::Value& offer) {
  std::vector<std::string> out;
  for (const auto& it : offer["items"]) out.push_back(it["path"].get<std::string>());
  return out;
}

std::string handoff(size_t items) {
  durizud::Handoff h{"drive1", {}};
  for (size_t i = 0; i < items; i++) h.ItemIDs.push_back("item" + std::to_string(i));
  auto link = durizud::Encode(h);
  EXPECT_OK(link);
  return link ? *link : "";
}

// A launch per selected file, as a file manager does it: each names its
// file and (as a repeat) the one before it.
TEST(Launch, ABurstBecomesOneOfferInFirstSeenOrder) {
  constexpr Duration kWindow = 1s;
  Rig rig({.batchWindow = kWindow});
  rig.ctl->Start();
  std::vector<std::string> want;
  const Clock::time_point first = Clock::now();
  for (int i = 0; i < 50; i++) {
    want.push_back("/data/f" + std::to_string(i) + ".pdf");
    std::vector<std::string> args = {"-psn_0_1", want.back()};
    if (i > 0) args.push_back(want[i - 1]);
    rig.ctl->HandleLaunch(args);
  }
  const Clock::time_point last = Clock::now();
  ASSERT_TRUE(rig.host->WaitEvent([](const Emitted& e) { return e.name == "zelvo:offer"; }));
  auto offers = rig.engine->Offers(Background());
  ASSERT_OK(offers);
  if (last - first < kWindow) {
    ASSERT_EQ(offers->size(), 1u);
    EXPECT_EQ(offers->front().Origin, "shell");
    std::vector<std::string> got;
    for (const auto& it : offers->front().Items) got.push_back(it.Path);
    EXPECT_EQ(got, want);
  }
  EXPECT_GE(rig.host->Shows(), 1);
}

TEST(Launch, AHandoffLinkIsAnOfferOfItsOwn) {
  constexpr Duration kWindow = 1s;
  Rig rig({.batchWindow = kWindow});
  rig.ctl->Start();
  rig.ctl->HandleLaunch({"/data/a.txt"});
  rig.ctl->HandleLaunch({handoff(3)});
  rig.ctl->HandleLaunch({"/data/b.txt"});
  ASSERT_TRUE(rig.host->WaitEvents([&](const auto& evs) {
    return offersFrom(evs, "durizud").size() == 1 && offersFrom(evs, "shell").size() == 1;
  }));
  auto link = json::Value::parse(offersFrom(rig, "durizud")[0]);
  EXPECT_EQ(link["kind"], "sharepoint");
  EXPECT_EQ(link["items"].size(), 3u);
  auto paths = json::Value::parse(offersFrom(rig, "shell")[0]);
  EXPECT_THAT(itemPaths(paths), ElementsAre("/data/a.txt", "/data/b.txt"));
}

TEST(Launch, RefusedLaunchesGiveTheNoticeAndShowTheWindow) {
  std::vector<std::string> tooMany;
  for (int i = 0; i < 1001; i++) tooMany.push_back("/data/f" + std::to_string(i));
  struct {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"more than 1000 paths", tooMany},
      {"link with a path", {handoff(1), "/data/a"}},
      {"relative path", {"/data/a", "data/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig({.batchWindow = 1ms});
    rig.ctl->Start();
    rig.ctl->HandleLaunch(c.args);
    EXPECT_EQ(rig.host->Shows(), 1);
    EXPECT_THAT(rig.ctl->takeNotices(),
                ElementsAre(core::Notice{"error", "invalid_input", "Zelvo kon niet openen wat werd aangeboden."}));
    auto offers = rig.engine->Offers(Background());
    ASSERT_OK(offers);
    EXPECT_TRUE(offers->empty());
  }
}

TEST(Launch, ExactlyTheLimitGoesOutAtOnce) {
  Rig rig({.batchWindow = std::chrono::hours(1)});
  rig.ctl->Start();
  std::vector<std::string> paths;
  for (int i = 0; i < 1000; i++) paths.push_back("/data/f" + std::to_string(i));
  rig.ctl->HandleLaunch(paths);
  // Made before HandleLaunch returned, not after the hour.
  auto offers = rig.engine->Offers(Background());
  ASSERT_OK(offers);
  ASSERT_EQ(offers->size(), 1u);
  EXPECT_EQ(offers->front().Items.size(), 1000u);
}

// Launches that arrive while the controller is not started yet (the file
// that started the program, a second instance during start-up) wait and
// then run in the order they came.
TEST(Launch, EarlyLaunchesRunAfterTheStartInOrder) {
  Rig rig({.batchWindow = 1ms});
  rig.ctl->HandleURL(handoff(1));
  rig.ctl->HandleLaunch({handoff(2)});
  rig.ctl->HandleURL("durizud");
  rig.ctl->HandlePaths({"relative/x", "/data/opened.txt", ""});
  rig.ctl->HandleLaunch({"-x", handoff(3)});
  EXPECT_EQ(rig.host->Shows(), 0) << "nothing may run before the start";
  rig.ctl->Start();
  ASSERT_TRUE(rig.host->WaitEvents([&](const auto& evs) {
    return offersFrom(evs, "durizud").size() == 3 && offersFrom(evs, "shell").size() == 1;
  }));
  std::vector<size_t> order;
  for (const auto& o : offersFrom(rig, "durizud")) order.push_back(json::Value::parse(o)["items"].size());
  EXPECT_THAT(order, ElementsAre(1u, 2u, 3u));
  EXPECT_THAT(itemPaths(json::Value::parse(offersFrom(rig, "shell")[0])), ElementsAre("/data/opened.txt"));
  // Only the malformed link complained; no launch met an engine that was
  // not started.
  EXPECT_THAT(rig.ctl->takeNotices(), ElementsAre(core::Notice{"error", "invalid_durizud", "Deze koppeling is ongeldig."}));
}

TEST(Launch, LinksTheControllerRefuses) {
  Rig rig;
  rig.ctl->Start();
  for (std::string link : {"", "durizud", "x", "durizud//v1/sp/abc", "http://durizud:x"}) {
    rig.ctl->HandleURL(link);
  }
  auto notices = rig.ctl->takeNotices();
  ASSERT_EQ(notices.size(), 5u);
  for (const auto& n : notices) EXPECT_EQ(n, (core::Notice{"error", "invalid_durizud", "Deze koppeling is ongeldig."}));
  EXPECT_EQ(rig.host->Shows(), 5);
  // A plain second start only shows the window.
  rig.ctl->HandleLaunch({});
  rig.ctl->HandleLaunch({"--foreground"});
  EXPECT_EQ(rig.host->Shows(), 7);
  EXPECT_TRUE(rig.ctl->takeNotices().empty());
}

// Dropped files go to the page, in the pump's order; the controller makes
// no offer of them.
TEST(Launch, DropsGoToThePage) {
  Rig rig;
  rig.ctl->Start();
  rig.ctl->HandleDrop({});
  rig.ctl->HandleDrop({"/data/a b.txt", "/data/\"c\".txt"});
  ASSERT_TRUE(rig.host->WaitEvent([](const Emitted& e) { return e.name == "shell:drop"; }));
  auto drops = rig.host->Named("shell:drop");
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_EQ(drops[0].data, R"({"paths":["/data/a b.txt","/data/\"c\".txt"]})");
  auto offers = rig.engine->Offers(Background());
  ASSERT_OK(offers);
  EXPECT_TRUE(offers->empty());
}

// --- Notices.

TEST(Notices, HeldUntilTakenAtMostTenThenLive) {
  Rig rig;
  rig.ctl->Start();
  for (int i = 0; i < 11; i++) rig.ctl->HandleURL("kapot" + std::to_string(i));
  auto held = rig.ctl->takeNotices();
  EXPECT_EQ(held.size(), 10u);
  EXPECT_TRUE(rig.host->Named("zelvo:notice").empty());
  rig.ctl->HandleURL("nog-een");
  ASSERT_TRUE(rig.host->WaitEvent([](const Emitted& e) { return e.name == "zelvo:notice"; }));
  EXPECT_EQ(rig.host->Named("zelvo:notice")[0].data,
            R"({"level":"error","code":"invalid_durizud","message":"Deze koppeling is ongeldig."})");
  EXPECT_TRUE(rig.ctl->takeNotices().empty());
}

// The engine says "1 upload hervat." while it starts, long before the page
// listens; the page must still get it when it takes its notices.
TEST(Notices, TheEnginesNoticesOfTheStartWaitForThePage) {
  DevServer srv;
  ASSERT_TRUE(srv.Start());
  zelvo::testing::TempDir data, files;
  const std::string path = files / "a.txt";
  engine::testing::writeFile(path, engine::testing::contents(5000, 1));
  // Completion is held, so the job is still there when the program stops.
  engine::testing::setFaults(srv, R"([{"route":"files.complete","status":503}])");
  // Both starts share one secret store: with a fresh one the second start
  // has no box key, drops the job, and whether the notice came first was
  // a race.
  auto secrets = secret::NewMemory();
  {
    Rig first({.srv = &srv, .dataDir = data.path(), .secrets = secrets});
    first.ctl->Start();
    ASSERT_EQ(first.svc->Call("SignInDev", R"(["anna@zelvo.test"])"), R"({"value":{},"error":null})");
    const std::string expires = Time::Now().Add(std::chrono::hours(24 * 7)).Format();
    json::Value box = first.Value("CreateBox", R"([{"recipientEmail":"bob@example.nl","expiresAt":")" + expires + R"("}])");
    json::Value offer = first.Value("OfferPaths", "[\"dialog\"," + jsonList({path}) + "]");
    json::Value added = first.Value("AcceptOffer", json::Encode(json::StringList({offer["id"].get<std::string>(), box["id"].get<std::string>()})));
    ASSERT_EQ(added["added"], 1);
    first.ctl->Shutdown(Background());
  }

  Rig again({.srv = &srv, .dataDir = data.path(), .secrets = secrets});
  {
    // Subscribed before the controller, the recorder is handed the notice
    // first; ending its subscription waits until that delivery has reached
    // every subscriber, the controller too (on a busy machine the test got
    // there before it).
    EventRecorder rec(*again.engine);
    again.ctl->Start();
    ASSERT_TRUE(rec.waitFor([](const core::Event& ev) {
      const auto* n = std::get_if<core::Notice>(&ev.Data);
      return n && n->Message == "1 upload hervat.";
    }));
  }
  EXPECT_THAT(again.ctl->takeNotices(), ElementsAre(core::Notice{"info", "", "1 upload hervat."}));
  EXPECT_TRUE(again.host->Named("zelvo:notice").empty());
}

TEST(Notices, TrayCommandFailuresBecomeNotices) {
  Rig rig;
  rig.ctl->Start();
  rig.ctl->PauseAll();  // a started engine pauses and resumes without a word
  rig.ctl->ResumeAll();
  rig.ctl->Shutdown(Background());
  rig.ctl->PauseAll();
  EXPECT_THAT(rig.ctl->takeNotices(), ElementsAre(core::Notice{"error", "internal", "De kern is afgesloten."}));
}

// --- Start and shutdown.

TEST(Lifecycle, ShutdownBeforeStartReturnsAndReleasesCallers) {
  Rig rig;
  rig.ctl->Shutdown(Background());
  auto fatal = rig.ctl->fatalError();
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->Code, "internal");
  rig.ctl->Start();  // too late: does nothing
  auto st = rig.engine->Status(Background());
  ASSERT_FALSE(st) << "the engine must not have been started";
}

TEST(Lifecycle, FatalStarts) {
  const Err cause = Err::New("schijf vol");
  struct {
    std::string name;
    Rig::Setup setup;
    core::Error want;
  } cases[] = {
      {"engine not built", {.noEngine = true}, {"internal", "Zelvo kon niet starten.", false}},
      {"engine not built, with its error",
       {.noEngine = true, .buildErr = core::MakeError("secret_store", "De sleutelbos is niet bereikbaar.", true, cause)},
       {"secret_store", "De sleutelbos is niet bereikbaar.", true}},
      {"engine not built, plain error",
       {.noEngine = true, .buildErr = cause},
       {"internal", "Er ging iets mis. Probeer het opnieuw.", false}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.setup);
    rig.ctl->Start();
    EXPECT_EQ(rig.ctl->fatalError(), c.want);
    rig.ctl->HandleURL(handoff(1));
    EXPECT_THAT(rig.ctl->takeNotices(), ElementsAre(core::Notice{"error", c.want.Code, c.want.Message}));
    rig.ctl->Shutdown(Background());
  }
}

TEST(Lifecycle, AnEngineThatCannotStartMakesTheControllerFatal) {
  Rig first;
  first.ctl->Start();
  ASSERT_FALSE(first.ctl->fatalError());
  // A second program on the same data directory.
  Rig second({.dataDir = first.dataDir});
  second.ctl->Start();
  auto fatal = second.ctl->fatalError();
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->Code, "already_running");
  second.ctl->Shutdown(Background());
  // The first engine keeps its lock and keeps working.
  EXPECT_OK(first.engine->Offers(Background()));
}

}  // namespace
}  // namespace zelvo::shell
