// The system store against a real gnome-keyring-daemon on a private session
// bus (with_keyring.sh sets both up), with secret-tool as a second process
// on the same keyring.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "store_contract.h"
#include "support/matchers.h"

namespace zelvo::secret::testing {
namespace {

using ::testing::StartsWith;
using zelvo::testing::IsErr;

// Refuses to run against a keyring that is not the private one of the
// wrapper: the tests write and delete items of the program's identifier.
class PrivateKeyringOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* v = std::getenv("ZELVO_PRIVATE_KEYRING");
    ASSERT_TRUE(v && std::string(v) == "1")
        << "run this binary through tests/secret/with_keyring.sh (ctest does), "
           "not against your own keyring";
  }
};
[[maybe_unused]] ::testing::Environment* const kGuard =
    ::testing::AddGlobalTestEnvironment(new PrivateKeyringOnly);

std::shared_ptr<Store> systemStore() {
  auto s = NewOS();
  return s ? *s : nullptr;
}
INSTANTIATE_TEST_SUITE_P(SecretService, StoreContract,
                         ::testing::Values(StoreMaker{"secret_service", systemStore}), MakerLabel);

struct Ran {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
};

// Runs a program with `input` on its standard input and returns its exit
// status and standard output.
Ran run(const std::vector<std::string>& argv, const std::string& input = {}) {
  // Built before the fork: the child of a threaded process may not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  Ran r;
  for (size_t off = 0; off < input.size();) {
    ssize_t n = ::write(in[1], input.data() + off, input.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(in[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    r.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

const std::string kService(build::kAppID);

Ran toolLookup(const std::string& name) {
  return run({"secret-tool", "lookup", "service", kService, "account", name});
}

// The object paths in a dbus-send reply.
std::vector<std::string> objectPaths(const std::string& reply) {
  std::vector<std::string> paths;
  const std::string mark = "object path \"";
  for (size_t at = reply.find(mark); at != std::string::npos; at = reply.find(mark, at)) {
    at += mark.size();
    paths.push_back(reply.substr(at, reply.find('"', at) - at));
  }
  return paths;
}

Ran secretsCall(const std::string& path, const std::string& method,
                const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets", path, method};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

// The items on the bus that hold a name of the program (asked of the
// Secret Service directly, not through libsecret): path and label of each.
struct Item {
  std::string path, label;
};
std::vector<Item> itemsNamed(const std::string& name) {
  Ran found = secretsCall("/org/freedesktop/secrets", "org.freedesktop.Secret.Service.SearchItems",
                          {"dict:string:string:service," + kService + ",account," + name});
  std::vector<Item> items;
  for (const auto& path : objectPaths(found.out)) {
    Ran label = secretsCall(path, "org.freedesktop.DBus.Properties.Get",
                            {"string:org.freedesktop.Secret.Item", "string:Label"});
    const std::string mark = "string \"";
    size_t at = label.out.find(mark);
    std::string text;
    if (at != std::string::npos) {
      at += mark.size();
      text = label.out.substr(at, label.out.rfind('"') - at);
    }
    items.push_back({path, text});
  }
  return items;
}

// The object path of the collection behind the "default" alias.
std::string defaultCollection() {
  auto paths =
      objectPaths(secretsCall("/org/freedesktop/secrets",
                              "org.freedesktop.Secret.Service.ReadAlias", {"string:default"})
                      .out);
  return paths.empty() ? std::string() : paths.front();
}

class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = NewOS();
    ASSERT_OK(s);
    store_ = *s;
  }
  std::shared_ptr<Store> store_;
  Context ctx_;
};

TEST_F(SecretServiceStore, ItemShapeSeenByAnotherProcess) {
  const std::string name = "localhost:8443/rt";
  const std::string value("refresh\0token\xff", 14);
  ASSERT_OK(store_->Set(ctx_, name, value));
  ASSERT_OK(store_->Set(ctx_, name, value + "2"));

  Ran seen = toolLookup(name);
  EXPECT_EQ(seen.status, 0);
  EXPECT_TRUE(seen.out == value + "2") << "secret-tool read " << seen.out.size() << " bytes";

  auto items = itemsNamed(name);
  ASSERT_EQ(items.size(), 1u) << "a replaced secret must stay one item";
  EXPECT_EQ(items[0].label, "Zelvo");
  const std::string coll = defaultCollection();
  ASSERT_FALSE(coll.empty());
  EXPECT_THAT(items[0].path, StartsWith(coll + "/")) << "the item is not in the default collection";

  ASSERT_OK(store_->Delete(ctx_, name));
  EXPECT_NE(toolLookup(name).status, 0) << "the item outlived Delete";
  EXPECT_TRUE(itemsNamed(name).empty());
}

TEST_F(SecretServiceStore, SeesWhatAnotherProcessWrote) {
  const std::string name = "zelvo.example/devkey/index";
  Ran stored = run({"secret-tool", "store", "--label=Elders", "service", kService, "account", name},
                   "from-tool");
  ASSERT_EQ(stored.status, 0);

  EXPECT_EQ(store_->Get(ctx_, name).value_or("<error>"), "from-tool");

  // Set changes the existing item: still one, with its own label.
  ASSERT_OK(store_->Set(ctx_, name, "from-store"));
  EXPECT_EQ(toolLookup(name).out, "from-store");
  auto items = itemsNamed(name);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Elders");

  // Another application's item with the same account is not ours.
  ASSERT_EQ(run({"secret-tool", "store", "--label=x", "service", "org.example.other", "account",
                 "other/rt"},
                "theirs")
                .status,
            0);
  EXPECT_THAT(ErrOf(store_->Get(ctx_, "other/rt")), IsErr(ErrNotFound));
  EXPECT_OK(store_->Delete(ctx_, "other/rt"));
  EXPECT_EQ(
      run({"secret-tool", "lookup", "service", "org.example.other", "account", "other/rt"}).out,
      "theirs");

  ASSERT_OK(store_->Delete(ctx_, name));
  EXPECT_THAT(ErrOf(store_->Get(ctx_, name)), IsErr(ErrNotFound));
}

// Calls from several threads at once, as the engine makes them: each
// thread reads back what it wrote last.
TEST_F(SecretServiceStore, ConcurrentCalls) {
  std::vector<int> failures(4, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        const std::string name = "threads/" + std::to_string(t);
        for (int i = 0; i < 10; ++i) {
          const std::string v = std::to_string(t) + ":" + std::to_string(i);
          if (store_->Set(ctx_, name, v) || store_->Get(ctx_, name).value_or("") != v)
            ++failures[t];
        }
        if (store_->Delete(ctx_, name)) ++failures[t];
      });
    }
  }
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST_F(SecretServiceStore, EndedContextStopsTheCall) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Err err = store_->Set(ctx, "cancel/rt", "v");
  EXPECT_THAT(err, IsErr(Canceled));
  EXPECT_THAT(err.Text(), StartsWith("Secret Service schrijven: "));
  EXPECT_THAT(ErrOf(store_->Get(ctx, "cancel/rt")), IsErr(Canceled));
  EXPECT_THAT(store_->Delete(ctx, "cancel/rt"), IsErr(Canceled));
  EXPECT_THAT(ErrOf(store_->Get(ctx_, "cancel/rt")), IsErr(ErrNotFound));
}

}  // namespace
}  // namespace zelvo::secret::testing
