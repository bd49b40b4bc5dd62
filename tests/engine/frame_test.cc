/*
 * Builds engines on private folders and checks what holds around their work: which options are
 * refused, how start, status and close follow one another, and who may hold the data folder. The
 * folder's lock is tried between two engines in this process and then against a probe program,
 * with which the test talks over two pipes. The rest covers the shape of ids, the user agent, and
 * which changes of the online state reach subscribers. No engine here signs in.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "engine_fixture.h"
#include "support/core_matchers.h"
#include "support/matchers.h"
#include "engine_peer.h"

// Handed to posix_spawn so that the probe inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using testing::mustEngine;
using testing::testOptions;
using zelvo::testing::HasCode;
using zelvo::testing::HasCodeAndMessage;
using zelvo::testing::IsErr;
using zelvo::testing::TempDir;

TEST(EngineNew, RefusesBadOptions) {
  TempDir d;
  // A relative path is refused just as an empty one is, so the data folder does not depend on the
  // working directory.
  Options rel = testOptions("data");
  EXPECT_THAT(ErrOf(NewWithHooks({}, rel)), HasCodeAndMessage("invalid_input", "De gegevensmap is niet ingesteld."));
  Options empty = testOptions("");
  EXPECT_THAT(ErrOf(NewWithHooks({}, empty)), HasCode("invalid_input"));
  Options noSecrets = testOptions(d.path());
  noSecrets.Secrets = nullptr;
  EXPECT_THAT(ErrOf(NewWithHooks({}, noSecrets)),
              HasCodeAndMessage("secret_store", "Er is geen sleutelopslag beschikbaar op dit systeem."));
}

TEST(EngineLifecycle, CreatedStartedClosed) {
  TempDir d;
  // Neither "data" nor "nested" exists yet, so Start has to create both levels.
  auto e = mustEngine(testOptions(d / "data/nested"));
  ASSERT_TRUE(e);
  Context ctx = Background();
  EXPECT_THAT(ErrOf(e->Status(ctx)), HasCodeAndMessage("internal", "De kern is nog niet gestart."));
  EXPECT_THAT(ErrOf(e->ListBoxes(ctx)), HasCodeAndMessage("internal", "De kern is nog niet gestart."));
  EXPECT_OK(e->Close(ctx));  // nothing to close yet

  ASSERT_OK(e->Start(ctx));
  struct stat st{};
  ASSERT_EQ(::stat((d / "data/nested").c_str(), &st), 0);
  // The mask drops the file type bits; 0700 leaves the folder to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto s = e->Status(ctx);
  ASSERT_OK(s);
  EXPECT_EQ(s->Version, "0.1.2");
  EXPECT_EQ(s->ServerURL, testing::kTestDefault);
  EXPECT_FALSE(s->Online);
  EXPECT_EQ(s->Graph, "none");
  EXPECT_EQ(s->Files, "unknown");
  EXPECT_FALSE(s->Account);
  EXPECT_THAT(e->Start(ctx), HasCodeAndMessage("busy", "De kern is al gestart."));

  EXPECT_OK(e->Close(ctx));
  EXPECT_OK(e->Close(ctx));
  // One error answers to both checks below: the record meant for the user and Canceled as its
  // cause.
  Err closed = ErrOf(e->Status(ctx));
  EXPECT_THAT(closed, HasCodeAndMessage("internal", "De kern is afgesloten."));
  EXPECT_THAT(closed, IsErr(Canceled));
  // Closing is final: a closed engine gives the same code as one that is already running, so a
  // restart needs a new engine.
  EXPECT_THAT(e->Start(ctx), HasCode("busy"));
}

TEST(EngineLifecycle, FailedStartCanBeRetried) {
  TempDir d;
  ASSERT_OK(fs::WriteFileAtomic(d.path(), ".t", "file", "x", "w", "p"));
  auto e = mustEngine(testOptions(d / "file/data"));  // a file stands where a folder must go
  Err err = e->Start(Background());
  EXPECT_THAT(err, HasCodeAndMessage("internal", "De gegevensmap kan niet worden aangemaakt."));
  EXPECT_NE(As<fs::PathError>(err), nullptr);  // the failure stays reachable as the cause
  ::unlink((d / "file").c_str());
  // The same engine starts once the obstacle is gone, so a failed start must not leave it marked
  // as started, which would give "busy".
  EXPECT_OK(e->Start(Background()));
}

TEST(EngineLock, SecondEngineOnSameDirectory) {
  TempDir d;
  // Building takes no lock, so two engines on one folder can exist side by side; only Start
  // competes for it.
  auto a = mustEngine(testOptions(d.path()));
  auto b = mustEngine(testOptions(d.path()));
  ASSERT_OK(a->Start(Background()));
  EXPECT_THAT(b->Start(Background()), HasCodeAndMessage("already_running", "Zelvo draait al met deze gegevensmap."));
  EXPECT_OK(a->Close(Background()));
  EXPECT_OK(b->Start(Background()));
  EXPECT_OK(b->Close(Background()));
}

// The lock file is opened, and created, only as a regular file of the
// folder: through a link the start would create the link's target.
TEST(EngineLock, RefusesALockThatIsNotARegularFile) {
  TempDir d, outside;
  // The link dangles: its target is made only if something opens the lock through it with leave to
  // create, which the exists check below would show.
  ASSERT_EQ(::symlink((outside / "made").c_str(), (d / "lock").c_str()), 0);
  auto e = mustEngine(testOptions(d.path()));
  EXPECT_THAT(e->Start(Background()), HasCodeAndMessage("internal", "De gegevensmap kan niet worden vergrendeld."));
  EXPECT_FALSE(std::filesystem::exists(outside / "made"));
  ::unlink((d / "lock").c_str());
  EXPECT_OK(e->Start(Background()));
  EXPECT_OK(e->Close(Background()));
}

// Runs the probe program on `dir`: returns its pid, with its first output
// line in `line` and its input in `in` (closing it ends the probe).
pid_t startProbe(const std::string& dir, std::string& line, int& in) {
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  // The child must not keep the write end of its own input. With that copy open, closing `in` here
  // would not bring end of file, and waitpid would hang.
  posix_spawn_file_actions_addclose(&fa, toChild[1]);
  posix_spawn_file_actions_addclose(&fa, fromChild[0]);
  std::string prog = ENGINE_LOCK_PROBE;
  char* argv[] = {prog.data(), const_cast<char*>(dir.c_str()), nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  in = toChild[1];
  // Callers reuse the string, so an earlier answer must go first. The read then blocks until the
  // probe has written its line or ended, so on return the outcome of its start is known.
  line.clear();
  char c;
  while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fromChild[0]);
  return pid;
}

TEST(EngineLock, SeenAcrossProcesses) {
  TempDir d;
  std::string line;
  int in = -1;
  pid_t pid = startProbe(d.path(), line, in);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(line, "started");

  auto e = mustEngine(testOptions(d.path()));
  EXPECT_THAT(e->Start(Background()), HasCode("already_running"));

  // And the other way round: while this process holds it, the probe is refused.
  ::close(in);
  // Closing the input only asks the probe to end. Waiting for its exit makes sure that the lock is
  // free before the next Start.
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_OK(e->Start(Background()));
  pid = startProbe(d.path(), line, in);
  EXPECT_EQ(line, "already_running");
  ::close(in);
  ::waitpid(pid, &status, 0);

  // A holder that dies without closing releases the lock too.
  EXPECT_OK(e->Close(Background()));
  pid = startProbe(d.path(), line, in);
  // The line proves that the probe held the lock before it is killed; without it the last start
  // would show nothing.
  ASSERT_EQ(line, "started");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  ::close(in);
  // A new engine, because the closed `e` would answer "busy" whatever the state of the lock.
  auto again = mustEngine(testOptions(d.path()));
  EXPECT_OK(again->Start(Background()));
  EXPECT_OK(again->Close(Background()));
}

TEST(EngineIDs, NewAndCheck) {
  auto id = newID();
  ASSERT_OK(id);
  EXPECT_OK(checkID(*id));
  // The fifth entry still has 36 characters, so a check of length alone would pass it; the last
  // differs only by "g", which is no hex digit.
  const char* bad[] = {
      "0123456789AB-4def-8123-456789abcdef",   // wrong shape
      "01234567-89AB-4def-8123-456789abcdef",  // upper case
      "01234567-89ab-4def-8123-456789abcde",   // 35
      "01234567-89ab-4def-8123-456789abcdef0", // 37
      "01234567-89ab-4def-81234-56789abcdef",  // "-" moved
      "01234567-89ab-4def-8123-456789abcdeg",
  };
  for (const char* b : bad) EXPECT_THAT(checkID(b), HasCodeAndMessage("invalid_input", "Ongeldig id.")) << b;
  // Only the shape counts: version digit 0 and variant digit 0 are accepted, though a random UUID
  // has 4 and 8 to b there.
  EXPECT_OK(checkID("01234567-89ab-0def-0123-456789abcdef"));
}

TEST(EngineFrame, UserAgentAndSubscribeWithoutHandler) {
  TempDir d;
  auto e = mustEngine(testOptions(d.path()));
  EXPECT_EQ(peer(e).userAgent(), "Zelvo-Desktop/0.1.2");
  Options o = testOptions(d.path());
  o.Version = "";
  EXPECT_EQ(peer(mustEngine(o)).userAgent(), "Zelvo-Desktop/dev");
  // A null handler still yields a callable end function, so callers need no special case.
  auto unsub = e->Subscribe(nullptr);
  ASSERT_TRUE(unsub);
  unsub();
}

TEST(EngineFrame, SetOnlinePublishesOnlyChangesWhileStarted) {
  TempDir d;
  Options o = testOptions(d.path());
  o.DefaultServerURL = "";  // no server: the connect loop sends nothing that would change Online
  auto e = mustEngine(o);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> seen;
  e->Subscribe([&](const core::Event& ev) {
    if (ev.Type != "status") return;
    std::lock_guard lk(mu);
    seen.push_back(std::get<core::Status>(ev.Data).Online);
    cv.notify_all();
  });
  peer(e).setOnline(true);  // not started: recorded, not published
  ASSERT_OK(e->Start(Background()));
  // The connect loop reports the missing server once and ends.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, 2min, [&] { return !seen.empty(); }));
  ASSERT_TRUE(e->Status(Background())->ConnectError);
  EXPECT_TRUE(e->Status(Background())->Online);
  // Cleared under the lock, so that what follows counts only events from the three calls below.
  seen.clear();
  lk.unlock();
  peer(e).setOnline(true);   // no change
  peer(e).setOnline(false);  // change
  peer(e).setOnline(true);   // change
  lk.lock();
  ASSERT_TRUE(cv.wait_for(lk, 2min, [&] { return seen.size() >= 2; }));
  // Events arrive in order, so had the first call published its unchanged value, the list would
  // begin with true instead of false.
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  // The handler takes `mu` too, so it must be free for events delivered while the engine closes.
  lk.unlock();
  EXPECT_OK(e->Close(Background()));
}

}  // namespace
}  // namespace zelvo::engine
