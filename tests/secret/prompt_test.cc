// The system store while its collection is locked, against a real
// gnome-keyring whose real prompter shows its window on a private display
// (with_prompter.sh): locked through the Secret Service's own Lock call,
// then the prompt left unanswered, dismissed, or answered with the
// keyring's password. A call waiting on the prompt ends with its context
// or with quitting; the others do not wait behind it; the prompt is the
// person's to answer.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "secret/store.h"
#include "support/matchers.h"

extern char** environ;

namespace zelvo::secret {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::IsErr;

// The password with_keyring.sh gives the login keyring.
constexpr char kPassword[] = "zelvo-test-keyring";

// Runs xdotool on the prompt display; its standard output.
std::string xdotool(const std::vector<std::string>& args) {
  std::string display = std::string("DISPLAY=") + std::getenv("ZELVO_PROMPT_DISPLAY");
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(display.data());
  env.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xdotool", &fa, nullptr, cargv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st;
  if (rc == 0) ::waitpid(pid, &st, 0);
  return text;
}

// The prompter's window once it shows, or "" after two minutes (a bound
// for a prompter that never comes, far beyond a loaded machine's start).
std::string promptWindow() {
  for (auto end = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < end;) {
    std::string ids = xdotool({"search", "--onlyvisible", "--name", "[Kk]eyring"});
    if (!ids.empty()) return ids.substr(0, ids.find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

bool promptGone() {
  for (auto end = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < end;) {
    if (xdotool({"search", "--onlyvisible", "--name", "[Kk]eyring"}).empty()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The default collection locked through the Secret Service's Lock call.
void lockDefault() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  ASSERT_TRUE(bus) << (e ? e->message : "");
  GVariant* alias = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "ReadAlias",
                                                g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  ASSERT_TRUE(alias) << (e ? e->message : "");
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  g_variant_builder_add(&paths, "o", path);
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.freedesktop.Secret.Service", "Lock", g_variant_new("(ao)", &paths),
                                            G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &e);
  ASSERT_TRUE(r) << (e ? e->message : "");
  g_variant_unref(r);
  g_variant_unref(alias);
  g_object_unref(bus);
}

class Locked : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("ZELVO_PROMPT_DISPLAY")) << "run by tests/secret/with_prompter.sh";
    auto made = NewOS();
    ASSERT_OK(made);
    store = *made;
    ASSERT_OK(store->Set(Background(), "test/held", "wert"));
    ASSERT_OK(store->Set(Background(), "test/other", "ander"));
    ASSERT_NO_FATAL_FAILURE(lockDefault());
  }
  // A Set of "test/held" on its own thread with `ctx`, once its prompt shows.
  std::future<Err> waitingSet(const Context& ctx) {
    auto f = std::async(std::launch::async, [this, ctx] { return store->Set(ctx, "test/held", "neu"); });
    win = promptWindow();
    EXPECT_NE(win, "") << "no prompt showed";
    return f;
  }
  static Err within(std::future<Err>& f) {
    if (f.wait_for(2min) != std::future_status::ready) return Err::New("the call is still waiting");
    return f.get();
  }
  std::shared_ptr<Store> store;
  std::string win;
};

TEST_F(Locked, UnansweredPromptEndsWithTheContextAndHoldsUpNobody) {
  auto [ctx, cancel] = WithCancel(Background());
  auto set = waitingSet(ctx);
  // Meanwhile: the others fail at once instead of a second prompt or a wait.
  EXPECT_THAT(store->Get(Background(), "test/other"), IsErr(ErrLocked));
  EXPECT_THAT(store->Set(Background(), "test/other", "x"), IsErr(ErrLocked));
  EXPECT_THAT(store->Delete(Background(), "test/other"), IsErr(ErrLocked));
  // A name nothing holds needs no unlocking.
  EXPECT_THAT(store->Get(Background(), "test/none"), IsErr(ErrNotFound));
  cancel();
  EXPECT_THAT(within(set), IsErr(Canceled));
  // The prompt is the person's to answer; until then no second one.
  EXPECT_THAT(store->Get(Background(), "test/held"), IsErr(ErrLocked));
  xdotool({"key", "Escape"});
  EXPECT_TRUE(promptGone());
  // Once it is answered, the next call that needs the keyring asks again.
  std::future<Err> again;
  for (auto end = std::chrono::steady_clock::now() + 2min; std::chrono::steady_clock::now() < end;) {
    auto f = std::async(std::launch::async, [this] { return store->Set(Background(), "test/held", "neu"); });
    if (f.wait_for(100ms) == std::future_status::timeout) {  // waiting: its prompt is up
      again = std::move(f);
      break;
    }
    // ErrLocked while the answered prompt is still on its way out.
    ASSERT_THAT(f.get(), IsErr(ErrLocked));
  }
  ASSERT_TRUE(again.valid()) << "no second prompt";
  ASSERT_NE(promptWindow(), "");
  xdotool({"key", "Escape"});
  EXPECT_THAT(within(again), IsErr(ErrLocked));
}

TEST_F(Locked, DismissedPromptGivesLockedAndChangesNothing) {
  auto set = waitingSet(Background());
  // The prompter holds the keyboard, as it does for a person.
  xdotool({"key", "Escape"});
  EXPECT_THAT(within(set), IsErr(ErrLocked));
  EXPECT_TRUE(promptGone());
  // The person said no: a read does not ask again, a write does.
  EXPECT_THAT(store->Get(Background(), "test/held"), IsErr(ErrLocked));
  auto get = std::async(std::launch::async, [this] { return store->Set(Background(), "test/other", "ander2"); });
  win = promptWindow();
  ASSERT_NE(win, "");
  xdotool({"type", kPassword});
  xdotool({"key", "Return"});
  ASSERT_EQ(get.wait_for(2min), std::future_status::ready);
  ASSERT_OK(get.get());
  // Answered: the value of the dismissed write is not there, the other is.
  EXPECT_EQ(store->Get(Background(), "test/held").value_or(""), "wert");
  EXPECT_EQ(store->Get(Background(), "test/other").value_or(""), "ander2");
  // Unlocked now: no prompt, no waiting.
  ASSERT_OK(store->Set(Background(), "test/held", "neu"));
  EXPECT_EQ(store->Get(Background(), "test/held").value_or(""), "neu");
}

// Quitting switches prompts off for good, so this case has a process of
// its own (see CMakeLists.txt).
TEST_F(Locked, QuittingEndsAWaitingCallAndPromptsNoMore) {
  auto set = waitingSet(Background());
  StopWaiting();
  EXPECT_THAT(within(set), IsErr(ErrLocked));
  // From now on every call ends at once: the program is on its way out.
  EXPECT_THAT(store->Get(Background(), "test/held"), IsErr(ErrLocked));
  EXPECT_THAT(store->Set(Background(), "test/other", "x"), IsErr(ErrLocked));
  // The prompt is still the person's; answered, its thread ends before the
  // process does.
  xdotool({"key", "Escape"});
  EXPECT_TRUE(promptGone());
}

}  // namespace
}  // namespace zelvo::secret
