// The zelvo program as a user runs it: the real binary as a process, on its
// own data directory, against the development service on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "engine/jobs_support.h"
#include "support/matchers.h"

extern char** environ;

namespace zelvo::cli {
namespace {

using engine::testing::DevServer;
using zelvo::testing::TempDir;
namespace sfs = std::filesystem;

struct Ran {
  int status = -1;  // exit status; 128 + n when ended by signal n
  std::string out, err;
};

// One run of the program with its own configuration and runtime folders,
// so that it sees neither the user's data nor a window of theirs. Until a
// test names its service, the configuration names an address where no
// service can answer (not the build's default, where a development service
// of this machine may listen).
class Program {
 public:
  Program() {
    env_["XDG_CONFIG_HOME"] = cfg_.path();
    env_["XDG_RUNTIME_DIR"] = run_.path();
    const std::string dir = cfg_.path() + "/Zelvo";
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    EXPECT_OK(fs::WriteFileAtomic(dir, ".config-", "config.json", R"({"v":1,"serverUrl":"https://127.0.0.1:9"})",
                                  "configuratie schrijven", "configuratie plaatsen"));
  }
  // An environment variable of every later run.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  const std::string& ConfigDir() const { return cfg_.path(); }
  const std::string& RuntimeDir() const { return run_.path(); }
  std::string QueueDir() const { return cfg_.path() + "/Zelvo/queue"; }

  // Starts the program; Finish collects it.
  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZELVO_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env_.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env_) envs.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (out_.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out_.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }
  Ran Finish(pid_t pid) {
    Ran r;
    int st = 0;
    if (pid <= 0 || ::waitpid(pid, &st, 0) != pid) return r;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = fs::ReadFile(out_.path() + "/out").value_or("");
    r.err = fs::ReadFile(out_.path() + "/err").value_or("");
    return r;
  }
  Ran Run(const std::vector<std::string>& args) { return Finish(Start(args)); }

 private:
  TempDir cfg_, run_, out_;
  std::map<std::string, std::string> env_;
};

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Server set and signed in as anna; false (with a failure) otherwise.
bool signIn(Program& p, const DevServer& srv) {
  Ran s = p.Run({"server", srv.Origin()});
  EXPECT_EQ(s.status, 0) << s.err;
  Ran l = p.Run({"login", "--dev", "anna@zelvo.test"});
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(trimmed(l.out), "anna@zelvo.test");
  return s.status == 0 && l.status == 0;
}

// Every file the service holds in `box`, opened with the link's key, is
// one of `originals`, and every original is there once.
void expectBoxHolds(const DevServer& srv, const std::string& link, const std::vector<std::string>& originals) {
  const std::string prefix = srv.Origin() + "/d/";
  ASSERT_EQ(link.rfind(prefix, 0), 0u) << link;
  const size_t hash = link.find("#k=");
  ASSERT_NE(hash, std::string::npos) << link;
  const std::string box = link.substr(prefix.size(), hash - prefix.size());
  ASSERT_EQ(link.size(), hash + 3 + 43) << link;
  auto key = kistcrypto::DecodeKey(link.substr(hash + 3));
  ASSERT_OK(key);
  auto sb = engine::testing::serviceBox(srv, box);
  ASSERT_OK(sb);
  ASSERT_EQ(sb->Files.size(), originals.size());
  std::vector<bool> seen(originals.size(), false);
  for (const auto& f : sb->Files) {
    EXPECT_EQ(f.Status, "complete");
    const std::string got = engine::testing::stored(srv, box, f.FileID);
    bool matched = false;
    for (size_t i = 0; i < originals.size() && !matched; ++i) {
      if (seen[i] ||
          got.size() != static_cast<size_t>(kistcrypto::CipherSize(static_cast<int64_t>(originals[i].size())))) {
        continue;  // sealing only where the size fits keeps a box of thousands quick to check
      }
      if (got == engine::testing::sealed(*key, f.FileID, originals[i])) seen[i] = matched = true;
    }
    EXPECT_TRUE(matched) << f.FileID << " is none of the originals";
  }
}

// An engine in another process holding a data directory until Stop.
class LockHolder {
 public:
  ~LockHolder() { Stop(); }
  // What the holder printed: "started", or the code its engine refused with.
  std::string Start(const std::string& dataDir) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return "pipe";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string probe = ENGINE_LOCK_PROBE, dir = dataDir;
    char* argv[] = {probe.data(), dir.data(), nullptr};
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    std::string line;
    char c;
    while (rc == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    return line;
  }
  // Its input closes: it closes its engine and ends.
  void Stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    int st;
    if (pid_ > 0) ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

class CLI : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv.Start()); }
  // The socket of the single-instance channel, bound where `zelvo` looks
  // for a running window, listening with `backlog`; -1 when it could not be made.
  int listenAsTheWindow(int backlog) {
    const std::string folder = zelvo.RuntimeDir() + "/zelvo";
    if (::mkdir(folder.c_str(), 0700) != 0) return -1;
    const std::string path = folder + "/" ZELVO_APP_ID_TEXT ".sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  DevServer srv;
  Program zelvo;
  TempDir files;
};

TEST_F(CLI, SendsFilesAndAFolderAndListsAndRevokes) {
  ASSERT_TRUE(signIn(zelvo, srv));
  std::vector<std::string> originals = {engine::testing::contents(1000, 1),
                                        engine::testing::contents(kistcrypto::ChunkSize + 5, 2),
                                        engine::testing::contents(10, 3), "", engine::testing::contents(20, 4)};
  ASSERT_EQ(::mkdir((files / "map").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((files / "map/diep").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((files / "elders").c_str(), 0700), 0);
  engine::testing::writeFile(files / "a.txt", originals[0]);
  engine::testing::writeFile(files / "b.bin", originals[1]);
  engine::testing::writeFile(files / "map/c.txt", originals[2]);
  engine::testing::writeFile(files / "map/diep/leeg.txt", originals[3]);
  // A link in the folder stands for the file it points at.
  engine::testing::writeFile(files / "elders/d.txt", originals[4]);
  ASSERT_EQ(::symlink((files / "elders/d.txt").c_str(), (files / "map/link.txt").c_str()), 0);

  Ran sent = zelvo.Run({"send", "--to", "bob@example.nl", "--description", "Offerte", "--expires", "3", "--limit",
                        "800", files / "a.txt", files / "b.bin", files / "map"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string link = trimmed(sent.out);
  EXPECT_EQ(link.find('\n'), std::string::npos) << "piped, send prints the link alone";
  expectBoxHolds(srv, link, originals);
  const std::string box = link.substr(srv.Origin().size() + 3, 36);

  Ran listed = zelvo.Run({"boxes", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto boxes = nlohmann::json::parse(listed.out);
  ASSERT_TRUE(boxes.is_array());
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["id"], box);
  EXPECT_EQ(boxes[0]["status"], "shared");
  EXPECT_EQ(boxes[0]["recipientEmail"], "bob@example.nl");
  EXPECT_EQ(boxes[0]["fileCount"], 5);
  EXPECT_EQ(boxes[0]["totalBytes"], static_cast<int64_t>(1000 + kistcrypto::ChunkSize + 5 + 10 + 20));

  // Piped, the list is one plain line per box.
  Ran plain = zelvo.Run({"boxes"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.rfind(box + "\tshared\tbob@example.nl\t5\t", 0), 0u) << plain.out;

  Ran revoked = zelvo.Run({"revoke", box});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(trimmed(revoked.out), box);
  auto sb = engine::testing::serviceBox(srv, box);
  ASSERT_OK(sb);
  EXPECT_EQ(sb->Status, "revoked");
}

// One offer takes at most 2,000 paths; a send of more goes to one box in
// several. Every file of every offer is checked before the box exists, and
// a later offer that cannot be taken into the box takes the box away with
// the files already in it: the recipient gets all that was named or
// nothing.
TEST_F(CLI, SendsMoreFilesThanOneOfferTakesIntoOneBox) {
  ASSERT_TRUE(signIn(zelvo, srv));
  constexpr int kFiles = 2001;
  ASSERT_EQ(::mkdir((files / "veel").c_str(), 0700), 0);
  std::vector<std::string> originals;
  for (int i = 0; i < kFiles; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%05d", i);
    // Each its own size, so the check below seals each file once.
    originals.push_back(engine::testing::contents(i + 1, static_cast<uint32_t>(i)));
    engine::testing::writeFile(files / ("veel/" + std::string(name)), originals.back());
  }
  ASSERT_EQ(::mkdir((files / "elders").c_str(), 0700), 0);
  engine::testing::writeFile(files / "elders/f00000", "x");
  auto boxesNow = [&] {
    Ran listed = zelvo.Run({"boxes", "--json"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    return nlohmann::json::parse(listed.out, nullptr, false);
  };

  // Both faults lie in the second offer: file 2,001 and on.
  struct Refused {
    std::string name, extra, message;
  } refused[] = {
      {"a missing file", files / "weg.txt", "weg.txt: bestaat niet"},
      {"a name the first offer has", files / "elders/f00000", "dezelfde naam"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Ran r = zelvo.Run({"send", "--to", "bob@example.nl", files / "veel", c.extra});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("er is niets verstuurd"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(boxesNow(), nlohmann::json::array());
  }

  {
    // The second offer's manifest change is refused: the box goes with the
    // first offer's files and their uploads.
    SCOPED_TRACE("the second offer refused");
    engine::testing::setFaults(srv, R"([{"route":"manifest.put","status":400,"after":1,"times":1}])");
    Ran r = zelvo.Run({"send", "--to", "bob@example.nl", files / "veel"});
    engine::testing::clearFaults(srv);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("er is niets verstuurd"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(boxesNow(), nlohmann::json::array());
    Ran jobs = zelvo.Run({"jobs", "--json"});
    ASSERT_EQ(jobs.status, 0) << jobs.err;
    EXPECT_EQ(nlohmann::json::parse(jobs.out), nlohmann::json::array());
  }

  Ran sent = zelvo.Run({"send", "--to", "bob@example.nl", files / "veel"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string link = trimmed(sent.out);
  expectBoxHolds(srv, link, originals);
  auto boxes = boxesNow();
  ASSERT_EQ(boxes.size(), 1u) << boxes;
  EXPECT_EQ(boxes[0]["status"], "shared");
  EXPECT_EQ(boxes[0]["fileCount"], kFiles);
}

// The first offer refused by the box (its manifest change refused): the
// box, made for it and still empty, goes as well, and the send says so.
TEST_F(CLI, SendWhoseFirstOfferIsRefusedTakesTheBoxAway) {
  ASSERT_TRUE(signIn(zelvo, srv));
  engine::testing::writeFile(files / "a.txt", "a");
  engine::testing::setFaults(srv, R"([{"route":"manifest.put","status":400,"after":0,"times":1}])");
  Ran r = zelvo.Run({"send", "--to", "bob@example.nl", files / "a.txt"});
  engine::testing::clearFaults(srv);
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("er is niets verstuurd"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  Ran listed = zelvo.Run({"boxes", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(listed.out), nlohmann::json::array());
}

// Each wrong use ends with its own status and a message on standard error,
// and sends nothing.
TEST_F(CLI, WrongUseEndsWithItsStatus) {
  engine::testing::writeFile(files / "a.txt", "x");
  ASSERT_EQ(::mkdir((files / "twee").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((files / "twee/x").c_str(), 0700), 0);
  engine::testing::writeFile(files / "twee/x/a.txt", "y");
  // One name, composed and decomposed.
  engine::testing::writeFile(files / "caf\xc3\xa9.txt", "z");
  ASSERT_EQ(::mkdir((files / "nfd").c_str(), 0700), 0);
  engine::testing::writeFile(files / "nfd/cafe\xcc\x81.txt", "zz");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool signedIn;
    int status;
    std::string message;  // part of standard error
  } cases[] = {
      {"no command", {}, false, 2, "zelvo --help"},
      {"unknown command", {"verstuur"}, false, 2, "zelvo --help"},
      {"send without --to", {"send", files / "a.txt"}, false, 2, "--to"},
      {"send without paths", {"send", "--to", "bob@example.nl"}, false, 2, "PATH"},
      {"expiry out of range", {"send", "--to", "bob@example.nl", "--expires", "0", files / "a.txt"}, false, 2, "--expires"},
      {"expiry not a number", {"send", "--to", "bob@example.nl", "--expires", "veel", files / "a.txt"}, false, 2, "--expires"},
      {"box without id", {"box"}, false, 2, "ID"},
      {"limit of nothing", {"send", "--to", "bob@example.nl", "--limit", "0", files / "a.txt"}, false, 2, "--limit"},
      {"limit not a number", {"resume", "--limit", "snel"}, false, 2, "--limit"},
      {"send while signed out", {"send", "--to", "bob@example.nl", files / "a.txt"}, false, 3, "niet ingelogd"},
      {"boxes while signed out", {"boxes"}, false, 3, "niet ingelogd"},
      {"missing file", {"send", "--to", "bob@example.nl", files / "weg.txt"}, true, 3, "bestaat niet"},
      // The kernel's write-only settings cannot be read, not even by root.
      {"a file it may not read", {"send", "--to", "bob@example.nl", files / "a.txt", "/proc/sys/vm/drop_caches"},
       true, 3, "drop_caches: geen toegang"},
      {"two files of one name", {"send", "--to", "bob@example.nl", files / "a.txt", files / "twee"}, true, 3,
       "dezelfde naam"},
      {"two spellings of one name",
       {"send", "--to", "bob@example.nl", files / "caf\xc3\xa9.txt", files / "nfd/cafe\xcc\x81.txt"}, true, 3,
       "dezelfde naam"},
      {"bad recipient", {"send", "--to", "geen-adres", files / "a.txt"}, true, 3, ""},
      {"unknown box", {"box", "00000000-0000-4000-8000-000000000000"}, true, 3, ""},
      {"bad server address", {"server", "geen adres"}, false, 3, ""},
  };
  Program signedIn;
  ASSERT_TRUE(signIn(signedIn, srv));
  Program signedOut;
  ASSERT_EQ(signedOut.Run({"server", srv.Origin()}).status, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = (c.signedIn ? signedIn : signedOut).Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find("zelvo"), std::string::npos) << r.err;
    if (!c.message.empty()) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Nothing of the refused sends reached the service.
  Ran listed = signedIn.Run({"boxes", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(nlohmann::json::parse(listed.out), nlohmann::json::array());
}

// A server or an SSH session: no Secret Service on the session bus. Status
// says so, and send names that cause (not OneDrive) before any box exists.
TEST_F(CLI, WithoutASecretServiceSaysSoBeforeAnythingIsCreated) {
  zelvo.SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + files / "no-bus");
  zelvo.SetEnv("DISPLAY", "");
  ASSERT_TRUE(signIn(zelvo, srv));
  Ran plain = zelvo.Run({"status"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.out.find("keystore\tnone\n"), std::string::npos) << plain.out;

  engine::testing::writeFile(files / "a.txt", "x");
  Ran sent = zelvo.Run({"send", "--to", "bob@example.nl", files / "a.txt"});
  EXPECT_EQ(sent.status, 1) << sent.err;
  EXPECT_NE(sent.err.find("Er is geen sleutelopslag van het systeem in deze sessie"), std::string::npos) << sent.err;
  EXPECT_NE(sent.err.find("gnome-keyring-daemon"), std::string::npos) << "what to do: " << sent.err;
  EXPECT_EQ(sent.err.find("OneDrive"), std::string::npos) << sent.err;
  auto side = api::New(srv.Origin(), [](const Context&) -> Result<std::string> { return std::string("dev:anna@zelvo.test"); });
  ASSERT_OK(side);
  auto boxes = (*side)->ListBoxes(Background());
  ASSERT_OK(boxes);
  EXPECT_TRUE(boxes->empty()) << boxes->size() << " boxes at the service";

  // With the session's Secret Service back, status says so.
  Program withStore;
  ASSERT_EQ(withStore.Run({"server", srv.Origin()}).status, 0);
  EXPECT_NE(withStore.Run({"status"}).out.find("keystore\tok\n"), std::string::npos);
}

TEST_F(CLI, HelpAndVersion) {
  Ran v = zelvo.Run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(trimmed(v.out), "Zelvo " ZELVO_VERSION_TEXT);
  Ran h = zelvo.Run({"--help"});
  EXPECT_EQ(h.status, 0);
  for (const char* word : {"login", "logout", "status", "server", "send", "boxes", "box", "jobs", "pause", "resume",
                           "revoke", "delete", "Afsluitstatus", "130"}) {
    EXPECT_NE(h.out.find(word), std::string::npos) << word;
  }
  Ran sh = zelvo.Run({"send", "--help"});
  EXPECT_EQ(sh.status, 0);
  for (const char* word : {"--to", "--expires", "--description", "--mail", "PATH"}) {
    EXPECT_NE(sh.out.find(word), std::string::npos) << word;
  }
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(dir, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().string()] = fs::ReadFile(it->path().string()).value_or("?");
  }
  return out;
}

int64_t completionsRefused(const DevServer& srv) {
  httplib::Client c(srv.Origin());
  auto r = c.Get("/_dev/faults");
  if (!r || r->status != 200) return -1;
  auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (!doc.contains("faults") || doc["faults"].empty()) return -1;
  return doc["faults"][0]["fired"].get<int64_t>();
}

// Ctrl-C in the middle of a large send pauses it; the queue survives a
// send refused because another engine holds the data directory; resume
// completes the upload and share finishes the send.
TEST_F(CLI, InterruptedSendPausesAndResumes) {
  ASSERT_TRUE(signIn(zelvo, srv));
  const std::string big = engine::testing::contents(200 << 20, 11);
  engine::testing::writeFile(files / "groot.bin", big);
  // Completion is refused, so the upload stays under way whatever the
  // machine's speed until the test has interrupted it.
  engine::testing::setFaults(srv, R"([{"route":"files.complete","status":503,"retryAfter":"1"}])");

  pid_t pid = zelvo.Start({"send", "--to", "bob@example.nl", files / "groot.bin"});
  ASSERT_GT(pid, 0);
  // Bounded: a program that never reaches the completion fails the test.
  int64_t fired = 0;
  for (int i = 0; i < 6000 && fired < 1; ++i) {
    fired = completionsRefused(srv);
    if (fired >= 1) break;
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) FAIL() << "send ended before its completion: " << st;
    ::usleep(50'000);
  }
  ASSERT_GE(fired, 1) << "the upload never came to its completion";
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  Ran interrupted = zelvo.Finish(pid);
  ASSERT_EQ(interrupted.status, 130) << interrupted.err;
  EXPECT_NE(interrupted.err.find("zelvo resume"), std::string::npos) << interrupted.err;
  EXPECT_TRUE(interrupted.out.empty()) << "no link for an unfinished send";

  Ran jobs = zelvo.Run({"jobs", "--json"});
  ASSERT_EQ(jobs.status, 0) << jobs.err;
  auto list = nlohmann::json::parse(jobs.out);
  ASSERT_EQ(list.size(), 1u) << jobs.out;
  EXPECT_EQ(list[0]["state"], "paused");
  EXPECT_EQ(list[0]["name"], "groot.bin");
  // Every chunk was stored before the completion was refused: this run of
  // the program, a new start, shows all of them as sent, as the paused
  // send did.
  EXPECT_EQ(list[0]["sentBytes"], static_cast<int64_t>(big.size())) << jobs.out;
  const std::string box = list[0]["boxId"];
  Ran plainJobs = zelvo.Run({"jobs"});
  ASSERT_EQ(plainJobs.status, 0) << plainJobs.err;
  EXPECT_NE(plainJobs.out.find("\tpaused\t" + std::to_string(big.size()) + "\t" + std::to_string(big.size()) + "\t"),
            std::string::npos)
      << plainJobs.out;

  {
    // Another engine holds the data directory: send refuses with its own
    // status and leaves the queue's files as they were.
    const auto before = snapshot(zelvo.QueueDir());
    ASSERT_FALSE(before.empty());
    LockHolder holder;
    ASSERT_EQ(holder.Start(zelvo.ConfigDir() + "/Zelvo"), "started");

    engine::testing::writeFile(files / "klein.txt", "klein");
    Ran busy = zelvo.Run({"send", "--to", "bob@example.nl", files / "klein.txt"});
    EXPECT_EQ(busy.status, 4) << busy.err;
    EXPECT_NE(busy.err.find("draait al"), std::string::npos) << busy.err;
    EXPECT_TRUE(busy.out.empty());
    Ran busyList = zelvo.Run({"jobs"});
    EXPECT_EQ(busyList.status, 4) << busyList.err;
    // No window listens: the message names the other holder instead.
    EXPECT_NE(busyList.err.find("een ander zelvo-commando"), std::string::npos) << busyList.err;
    EXPECT_TRUE(busyList.out.empty()) << busyList.out;

    holder.Stop();
    EXPECT_EQ(snapshot(zelvo.QueueDir()), before);
  }

  engine::testing::clearFaults(srv);
  Ran resumed = zelvo.Run({"resume"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  Ran empty = zelvo.Run({"jobs", "--json"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(nlohmann::json::parse(empty.out), nlohmann::json::array());

  Ran shared = zelvo.Run({"share", box});
  ASSERT_EQ(shared.status, 0) << shared.err;
  expectBoxHolds(srv, trimmed(shared.out), {big});
}

// While the window holds the data directory, send hands the paths (a
// folder as its files) to it over its single-instance channel: a socket in
// the runtime folder taking one JSON array of launch arguments and answering
// "ok". The window's side is played here by a listener that records what
// it was given.
// More than one launch may carry, in paths or in bytes, is refused by the
// terminal itself: nothing reaches the window, which would have to refuse.
TEST_F(CLI, SendWhileTheWindowRunsRefusesMoreThanOneHandOverCarries) {
  ASSERT_TRUE(signIn(zelvo, srv));
  LockHolder holder;
  ASSERT_EQ(holder.Start(zelvo.ConfigDir() + "/Zelvo"), "started");
  const int srvFd = listenAsTheWindow(4);
  ASSERT_GE(srvFd, 0);

  // Paths need not exist: the window would describe them.
  std::vector<std::string> many, long900;
  for (int i = 0; i < 1001; ++i) many.push_back(files / ("f" + std::to_string(i) + ".txt"));
  const std::string deep = files / (std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f') +
                                    "/" + std::string(200, 'g') + "/" + std::string(200, 'h') + "/" + std::string(200, 'i'));
  for (int i = 0; i < 900; ++i) long900.push_back(deep + "/" + std::to_string(i) + ".txt");
  struct Case {
    const char* name;
    std::vector<std::string> paths;
  } cases[] = {{"1001 paths", many}, {"900 paths of 1270 bytes, over a MiB together", long900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in window takes one connection and keeps what it is sent.
    std::string received;
    std::thread window([&] {
      pollfd p{srvFd, POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return;
      int fd = ::accept(srvFd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
    std::vector<std::string> args = {"send", "--to", "bob@example.nl"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    Ran r = zelvo.Run(args);
    window.join();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("hooguit 1000 bestanden aan, met samen hooguit 1,0 MB aan paden"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("dit zijn er " + std::to_string(c.paths.size())), std::string::npos) << r.err;
    EXPECT_EQ(received.size(), 0u) << "the window was sent " << received.size() << " bytes";
  }
  ::close(srvFd);
}

TEST_F(CLI, SendWhileTheWindowRunsHandsThePathsToIt) {
  ASSERT_TRUE(signIn(zelvo, srv));
  ASSERT_EQ(::mkdir((files / "map").c_str(), 0700), 0);
  engine::testing::writeFile(files / "a.txt", "a");
  engine::testing::writeFile(files / "map/b.txt", "b");
  LockHolder holder;
  ASSERT_EQ(holder.Start(zelvo.ConfigDir() + "/Zelvo"), "started");

  const int srvFd = listenAsTheWindow(1);
  ASSERT_GE(srvFd, 0);
  std::string received;
  std::thread window([&] {
    int fd = ::accept(srvFd, nullptr, nullptr);
    if (fd < 0) return;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') received += c;
    ssize_t n = ::write(fd, "ok\n", 3);
    (void)n;
    ::close(fd);
  });

  Ran r = zelvo.Run({"send", "--to", "bob@example.nl", files / "a.txt", files / "map"});
  window.join();
  ::close(srvFd);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("venster"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty()) << r.out;
  auto args = nlohmann::json::parse(received, nullptr, false);
  ASSERT_TRUE(args.is_array()) << received;
  ASSERT_EQ(args.size(), 3u) << received;
  EXPECT_EQ(args[1], files / "a.txt");
  EXPECT_EQ(args[2], files / "map/b.txt");

  // Nothing was queued or created here.
  holder.Stop();
  Ran boxes = zelvo.Run({"boxes", "--json"});
  ASSERT_EQ(boxes.status, 0) << boxes.err;
  EXPECT_EQ(nlohmann::json::parse(boxes.out), nlohmann::json::array());
}

}  // namespace
}  // namespace zelvo::cli
