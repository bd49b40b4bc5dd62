// The zelvo-devserver program as a real process: its command line, its
// refusal of other addresses than loopback, and a restart between
// registering a file and completing it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include "base/base64.h"
#include "base/files.h"
#include "devserver/cli.h"
#include "fixture.h"
#include "support/azurite.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/selfcheck.h"

namespace zelvo::devserver::testing {
namespace {

// zelvo-devserver with these arguments, its standard output on a pipe and
// its standard error in a file.
class Process : public zelvo::testing::ChildProcess {
 public:
  Process(const std::vector<std::string>& args, const std::string& errFile)
      : ChildProcess(withProgram(args), errFile) {}

 private:
  static std::vector<std::string> withProgram(const std::vector<std::string>& args) {
    std::vector<std::string> argv{ZELVO_DEVSERVER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

const std::string kEntraClient = "6731de76-14a6-49ae-97bc-6eba6914391e";
const std::string kEntraAuthority = "https://login.microsoftonline.com/contoso.onmicrosoft.com";
const std::string kEntraScope = "api://6731de76-14a6-49ae-97bc-6eba6914391e/access_as_user";

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
  return static_cast<bool>(f.flush());
}

class ProcessTest : public ::testing::Test {
 protected:
  std::string errFile() const { return dir_ / "stderr"; }
  std::string errText() const {
    auto t = fs::ReadFile(errFile());
    return t ? *t : "";
  }

  // The service in the dev mode on a free port, with one box of Alice's:
  // for the tests that speak to it by hand. Call through ASSERT_NO_FATAL_FAILURE.
  void startWithBox() {
    p_.emplace(std::vector<std::string>{"--data", dir_ / "data", "--addr", "127.0.0.1:0"}, errFile());
    origin_ = p_->ReadLine();
    ASSERT_EQ(origin_.rfind("http://127.0.0.1:", 0), 0u) << origin_ << errText();
    port_ = std::stoi(origin_.substr(origin_.rfind(':') + 1));
    api_.emplace(origin_);
    box_ = NewID();
    ASSERT_EQ(api_->Post("/api/v1/boxes", Obj({{"id", box_}, {"recipientEmail", kBob}, {"expiresAt", ExpiryIn(24)}}))
                  .status,
              201);
  }

  zelvo::testing::TempDir dir_;
  // Set by startWithBox.
  std::optional<Process> p_;
  std::string origin_;
  int port_ = 0;
  std::optional<Client> api_;
  std::string box_;
  // The head lines every request by hand carries.
  const std::string auth_ = "Host: 127.0.0.1\r\nAuthorization: Bearer dev:" + kAlice + "\r\n";
};

TEST_F(ProcessTest, HelpDescribesTheOptions) {
  Process p({"--help"}, errFile());
  std::string out = p.ReadAll();
  EXPECT_EQ(p.Wait(), 0);
  for (const char* opt : {"--data", "--addr", "--mode", "--fault", "--faults", "/_dev/faults", "loopback", "--auth",
                          "--entra-client-id", "--entra-authority", "--entra-api-scope", "--entra-token-key"}) {
    EXPECT_NE(out.find(opt), std::string::npos) << opt;
  }
}

TEST_F(ProcessTest, RefusesAddressesOutsideLoopbackAndBadArguments) {
  std::string data = dir_ / "data";
  std::string shortKey = dir_ / "short.key", goodKey = dir_ / "good.key";
  ASSERT_TRUE(WriteFile(shortKey, std::string(31, 'k')));
  ASSERT_TRUE(WriteFile(goodKey, std::string(32, 'k')));
  const std::vector<std::string> bad[] = {
      {"--data", data, "--addr", "0.0.0.0:0"},
      {"--data", data, "--addr", "192.168.1.10:8787"},
      {"--data", data, "--addr", "[::]:0"},
      {"--data", data, "--addr", "zelvo.example:8787"},
      {"--data", data, "--addr", "127.0.0.1"},
      {"--data", data, "--addr", "127.0.0.1:70000"},
      {"--addr", "127.0.0.1:0"},
      {"--data", data, "--mode", "chunks"},
      {"--data", data, "--blocks-per-part", "9"},
      {"--data", data, "--fault", "route=nowhere,status=500"},
      {"--data", data, "--bogus"},
      {"--data", data, "--auth", "oauth"},
      {"--data", data, "--entra-client-id", kEntraClient},  // without --auth entra
      {"--data", data, "--auth", "entra", "--entra-client-id", kEntraClient, "--entra-authority", kEntraAuthority,
       "--entra-api-scope", kEntraScope},  // no key
      {"--data", data, "--auth", "entra", "--entra-client-id", kEntraClient, "--entra-authority", kEntraAuthority,
       "--entra-api-scope", kEntraScope, "--entra-token-key", dir_ / "missing"},
      {"--data", data, "--auth", "entra", "--entra-client-id", kEntraClient, "--entra-authority", kEntraAuthority,
       "--entra-api-scope", kEntraScope, "--entra-token-key", shortKey},
      {"--data", data, "--auth", "entra", "--entra-client-id", "zelvo", "--entra-authority", kEntraAuthority,
       "--entra-api-scope", kEntraScope, "--entra-token-key", goodKey},
  };
  for (const auto& args : bad) {
    Process p(args, errFile());
    EXPECT_EQ(p.Wait(), 2) << args.back();
    EXPECT_TRUE(p.ReadAll().empty()) << args.back();
  }
  EXPECT_NE(errText().find("loopback"), std::string::npos);
}

TEST(Addr, OnlyLoopbackHostsAreTaken) {
  struct Case {
    std::string addr;
    std::string host;  // empty: refused
    int port;
  } cases[] = {
      {"127.0.0.1:8787", "127.0.0.1", 8787}, {"127.1.2.3:0", "127.1.2.3", 0}, {"localhost:9", "127.0.0.1", 9},
      {"[::1]:8787", "::1", 8787},          {"[::]:8787", "", 0},            {"0.0.0.0:8787", "", 0},
      {"10.0.0.1:80", "", 0},               {"::1:8787", "", 0},             {"127.0.0.1:", "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    int port = -1;
    Err e = ParseAddr(c.addr, host, port);
    if (c.host.empty()) {
      EXPECT_TRUE(e) << c.addr;
      continue;
    }
    ASSERT_OK(e) << c.addr;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

// On the disk store and on Azure Blob (Azurite): the blocks put before a
// kill are what the completion after the restart finds.
class Restart : public ProcessTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(Restart, ARestartBetweenRegisterAndCompleteKeepsEverything) {
  std::string data = dir_ / "data";
  zelvo::testing::Azurite azurite;
  std::vector<std::string> storage;
  if (GetParam() == "azure") {
    std::string why;
    ASSERT_TRUE(azurite.Start(&why)) << why;
    storage = azurite.DevServerArgs();
  }
  auto args = [&](const std::string& addr) {
    std::vector<std::string> a = {"--data", data, "--addr", addr};
    a.insert(a.end(), storage.begin(), storage.end());
    return a;
  };
  auto first = std::make_unique<Process>(args("127.0.0.1:0"), errFile());
  std::string origin = first->ReadLine();
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin << errText();
  Client api(origin);
  // A storage URL, put where it points (the service, or the store).
  auto put = [](const std::string& url, const std::string& body) {
    std::string at = url.substr(0, url.find('/', url.find("//") + 2));
    return Client(at).PutURL(url, body);
  };

  std::string box = NewID(), file = NewID();
  ASSERT_EQ(api.Post("/api/v1/boxes", Obj({{"id", box}, {"recipientEmail", kBob}, {"expiresAt", ExpiryIn(24)}})).status, 201);
  ASSERT_EQ(api.Do("PUT", "/api/v1/boxes/" + box + "/manifest", "sealed manifest", {{"If-None-Match", "*"}}).status, 200);
  int64_t plain = 2 * 4 * 1048576 + 3;  // three chunks
  auto reg = [&](const Client& c) {
    return c.Post("/api/v1/boxes/" + box + "/files",
                  Obj({{"fileId", file}, {"chunks", 3}, {"cipherSize", CipherSizeOf(plain)},
                       {"uploadModes", json::Ordered::array({"blocks", "parts"})}}));
  };
  std::string tmpl = reg(api).json()["urlTemplate"];
  ASSERT_EQ(put(BlockURL(tmpl, 0), Sealed(plain, 0, 'a')).status, 201);
  ASSERT_EQ(put(BlockURL(tmpl, 1), Sealed(plain, 1, 'b')).status, 201);

  // Killed outright, as a crash would; started again on the same port and folder.
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  std::string port = origin.substr(origin.rfind(':') + 1);
  Process second(args("127.0.0.1:" + port), errFile());
  ASSERT_EQ(second.ReadLine(), origin) << errText();

  // The ticket handed out before the restart still works.
  ASSERT_EQ(put(BlockURL(tmpl, 2), Sealed(plain, 2, 'c')).status, 201);
  Resp again = reg(api);
  EXPECT_EQ(Ints(again.json()["uploadedChunks"]), (std::vector<int64_t>{0, 1, 2}));
  Resp done = api.Post("/api/v1/boxes/" + box + "/files/" + file + "/complete", json::Ordered::object());
  EXPECT_EQ(done.status, 200) << done.body;
  if (GetParam() == "azure") {
    auto blob = azurite.Blob("zelvo", box + "/" + file);
    ASSERT_TRUE(blob);
    EXPECT_TRUE(*blob == Sealed(plain, 0, 'a') + Sealed(plain, 1, 'b') + Sealed(plain, 2, 'c'));
  }

  auto b = api.Get("/api/v1/boxes/" + box).json();
  EXPECT_EQ(b["manifestVersion"], 1);
  EXPECT_EQ(b["files"][0]["status"], "complete");
  Resp m = api.Get("/api/v1/boxes/" + box + "/manifest");
  EXPECT_EQ(m.body, "sealed manifest");
  EXPECT_EQ(m.header("ETag"), "\"1\"");

  // SIGTERM stops it cleanly.
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, Restart, ::testing::Values("disk", "azure"));

// Uploads from three clients at once, the service killed outright in the
// middle of them and started again on the same folder: everything the
// service said it stored is still held and reads back as it was put,
// completions it answered stay done, and the rest can be finished. Also
// with --no-sync, which waits for the page cache only: a kill of the
// service leaves that intact.
class KillTest : public ProcessTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Sync, KillTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "NoSync" : "Synced"; });

TEST_P(KillTest, AKillDuringUploadsLosesNothingThatWasAnswered) {
  std::string data = dir_ / "data";
  std::vector<std::string> flags{"--quiet"};
  if (GetParam()) flags.push_back("--no-sync");
  auto args = [&](const std::string& addr) {
    std::vector<std::string> a{"--data", data, "--addr", addr};
    a.insert(a.end(), flags.begin(), flags.end());
    return a;
  };
  auto first = std::make_unique<Process>(args("127.0.0.1:0"), errFile());
  std::string origin = first->ReadLine();
  ASSERT_EQ(origin.rfind("http://127.0.0.1:", 0), 0u) << origin << errText();
  Client api(origin);
  std::string box = NewID();
  ASSERT_EQ(api.Post("/api/v1/boxes", Obj({{"id", box}, {"recipientEmail", kBob}, {"expiresAt", ExpiryIn(24)}})).status, 201);

  // Small files of one chunk between files of three, each chunk with its own fill.
  struct File {
    std::string id;
    int64_t plain = 0;
    char fill = 0;
    bool registered = false, complete = false;
    std::set<int64_t> stored;  // chunks answered 201
  };
  constexpr int kClients = 3, kFilesEach = 24;
  std::vector<File> files(kClients * kFilesEach);
  for (size_t i = 0; i < files.size(); ++i) {
    files[i] = {NewID(), i % 2 ? int64_t{2} * kChunkSize + 5 : 10240, static_cast<char>('a' + i % 26)};
  }
  auto body = [](const File& f, int64_t i) { return Sealed(f.plain, i, static_cast<char>(f.fill + i)); };
  auto reg = [&](const Client& c, const File& f) {
    return c.Post("/api/v1/boxes/" + box + "/files",
                  Obj({{"fileId", f.id}, {"chunks", ChunkCount(f.plain)}, {"cipherSize", CipherSizeOf(f.plain)},
                       {"uploadModes", json::Ordered::array({"blocks"})}}));
  };

  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;  // successes of storage requests, guarded by mu
  auto client = [&](int n) {
    for (int k = 0; k < kFilesEach; ++k) {
      File& f = files[static_cast<size_t>(n * kFilesEach + k)];
      Resp t = reg(api, f);
      if (t.status != 200) return;
      {
        std::lock_guard lk(mu);
        f.registered = true;
      }
      std::string tmpl = t.json()["urlTemplate"];
      for (int64_t i = 0; i < ChunkCount(f.plain); ++i) {
        if (api.PutURL(BlockURL(tmpl, i), body(f, i)).status != 201) return;
        std::lock_guard lk(mu);
        f.stored.insert(i);
        ++answered;
        cv.notify_all();
      }
      if (api.Post("/api/v1/boxes/" + box + "/files/" + f.id + "/complete", json::Ordered::object()).status != 200) return;
      std::lock_guard lk(mu);
      f.complete = true;
    }
  };
  std::vector<std::thread> clients;
  for (int n = 0; n < kClients; ++n) clients.emplace_back(client, n);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return answered >= 12; });
  }
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait(), 128 + SIGKILL);
  for (auto& t : clients) t.join();  // each stops at its first request without an answer

  std::string port = origin.substr(origin.rfind(':') + 1);
  Process second(args("127.0.0.1:" + port), errFile());
  ASSERT_EQ(second.ReadLine(), origin) << errText();

  auto state = api.Get("/api/v1/boxes/" + box).json();
  std::map<std::string, std::string> status;
  for (const auto& f : state["files"]) status[f["fileId"].get<std::string>()] = f["status"].get<std::string>();
  int stored = 0, done = 0;
  for (auto& f : files) {
    SCOPED_TRACE(f.id);
    if (f.registered) {
      EXPECT_TRUE(status.contains(f.id));
    }
    if (f.complete) {
      EXPECT_EQ(status[f.id], "complete");
    }
    stored += static_cast<int>(f.stored.size());
    done += f.complete;
    Resp t = reg(api, f);
    ASSERT_EQ(t.status, 200) << t.body;
    auto held = Ints(t.json()["uploadedChunks"]);
    std::set<int64_t> have(held.begin(), held.end());
    for (int64_t i : f.stored) EXPECT_TRUE(have.contains(i)) << "chunk " << i << " was answered 201 and is gone";
    if (status[f.id] == "complete") continue;
    std::string tmpl = t.json()["urlTemplate"];
    for (int64_t i = 0; i < ChunkCount(f.plain); ++i) {
      if (!have.contains(i)) {
        ASSERT_EQ(api.PutURL(BlockURL(tmpl, i), body(f, i)).status, 201);
      }
    }
    Resp c = api.Post("/api/v1/boxes/" + box + "/files/" + f.id + "/complete", json::Ordered::object());
    ASSERT_EQ(c.status, 200) << c.body;
  }
  EXPECT_GE(stored, 12);
  std::cout << "answered before the kill: " << stored << " chunks, " << done << " completions\n";

  // Every chunk reads back as it was put, through the recipient's side.
  ASSERT_EQ(api.Do("PUT", "/api/v1/boxes/" + box + "/manifest", "sealed manifest", {{"If-None-Match", "*"}}).status, 200);
  Resp shared = api.Post("/api/v1/boxes/" + box + "/share",
                         Obj({{"manifestVersion", 1}, {"fileCount", static_cast<int64_t>(files.size())},
                              {"recipients", json::Ordered::array({kBob})}}));
  ASSERT_EQ(shared.status, 200) << shared.body;
  ASSERT_EQ(api.Do("POST", "/api/v1/recipient/" + box + "/code", "", {}, "").status, 200);
  std::string code = api.Do("GET", "/_dev/codes/" + box, "", {}, "").json()["code"];
  Resp session = api.Do("POST", "/api/v1/recipient/" + box + "/session", json::Encode(Obj({{"code", code}})), {}, "");
  ASSERT_EQ(session.status, 200) << session.body;
  std::string token = session.json()["token"];
  for (const auto& f : files) {
    for (int64_t i = 0; i < ChunkCount(f.plain); ++i) {
      Resp r = api.Do("GET", "/api/v1/recipient/" + box + "/files/" + f.id + "/chunks/" + std::to_string(i), "",
                      {{"Authorization", "Bearer " + token}}, "");
      ASSERT_EQ(r.status, 200) << f.id << " chunk " << i;
      EXPECT_TRUE(r.body == body(f, i)) << f.id << " chunk " << i << " reads back otherwise";
    }
  }
}

// A connection to the service on `port`, or -1; reads on it give up after
// a minute, so that a server that never answers fails the test.
int Connect(int port) {
  const int fd = zelvo::testing::DialLoopback(port);
  if (fd < 0) return -1;
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// All of `s` on `fd`; false when the peer stopped taking it.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A request written by hand: `head`, then `bodyBytes` bytes of body, in
// chunks of 1 MiB or with a length; the status of the answer (0 for none).
int SendBody(int port, const std::string& head, size_t bodyBytes, bool chunked, char fill) {
  int fd = Connect(port);
  if (fd < 0) return 0;
  auto sendAll = [fd](std::string_view s) { return SendAll(fd, s); };
  std::string h = head + (chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(bodyBytes) + "\r\n") +
                  "Connection: close\r\n\r\n";
  bool ok = sendAll(h);
  const size_t kPiece = 1 << 20;
  std::string piece(kPiece, fill);
  for (size_t left = bodyBytes; ok && left > 0;) {
    size_t n = std::min(left, kPiece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    ok = (!chunked || sendAll(size)) && sendAll(std::string_view(piece).substr(0, n)) && (!chunked || sendAll("\r\n"));
    left -= n;
  }
  if (ok && chunked) ok = sendAll("0\r\n\r\n");
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Before, a body in chunks was read whole, whatever its size, while one
// with a length was refused past the bound; now both have the one bound.
TEST_F(ProcessTest, BodiesInChunksHaveTheBoundOfBodiesWithALength) {
  ASSERT_NO_FATAL_FAILURE(startWithBox());
  std::string file = NewID();
  int64_t plain = 4 * 1048576;  // one whole chunk
  Resp reg = api_->Post("/api/v1/boxes/" + box_ + "/files",
                      Obj({{"fileId", file}, {"chunks", 1}, {"cipherSize", CipherSizeOf(plain)},
                           {"uploadModes", json::Ordered::array({"blocks"})}}));
  ASSERT_EQ(reg.status, 200) << reg.body;
  std::string block = BlockURL(reg.json()["urlTemplate"], 0).substr(origin_.size());
  std::string manifest = "PUT /api/v1/boxes/" + box_ + "/manifest HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Authorization: Bearer dev:" + kAlice + "\r\nIf-None-Match: *\r\n"
                         "Content-Type: application/octet-stream\r\n";

  // The bound of every request body: the largest part a client sends.
  const size_t kBound = 8 * static_cast<size_t>(kMaxSealedChunk);
  const size_t kFlood = 16 * kBound;
  long start = p_->PeakKiB();
  ASSERT_GT(start, 0);
  struct Case {
    const char* name;
    std::string head;
    size_t bytes;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"a chunk in chunks is stored", "PUT " + block + " HTTP/1.1\r\nHost: 127.0.0.1\r\n",
       static_cast<size_t>(CipherSizeOf(plain)), true, 201},
      {"with a length over the bound", manifest, kBound + 1, false, 413},
      {"in chunks over the bound", manifest, kFlood, true, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SendBody(port_, c.head, c.bytes, c.chunked, 'b'), c.status);
  }
  long peak = p_->PeakKiB();
  std::printf("chunked flood of %zu MiB: peak RSS %ld KiB, %ld KiB over the start\n", kFlood >> 20, peak,
              peak - start);
  EXPECT_LT(static_cast<size_t>(peak - start) << 10, kFlood / 2) << "bytes of growth";
  // Still serving, and the refused manifest was not stored.
  EXPECT_EQ(api_->Get("/api/v1/boxes/" + box_).json()["manifestVersion"], 0);
  Resp again = api_->Post("/api/v1/boxes/" + box_ + "/files",
                        Obj({{"fileId", file}, {"chunks", 1}, {"cipherSize", CipherSizeOf(plain)},
                             {"uploadModes", json::Ordered::array({"blocks"})}}));
  EXPECT_EQ(Ints(again.json()["uploadedChunks"]), std::vector<int64_t>{0});
}

// The head and the first MiB of a body in chunks that never ends; the
// answer that comes meanwhile (empty when the server waits for the rest, or
// closes without one, within a minute).
std::string AnswerToAnUnfinishedBody(int port, const std::string& head) {
  int fd = Connect(port);
  if (fd < 0) return "";
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(1 << 20, 'b') + "\r\n";
  ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  // Up to the end of the answer's body, by its length.
  std::string answer;
  char buf[4096];
  ssize_t n;
  auto complete = [&] {
    size_t end = answer.find("\r\n\r\n");
    size_t at = answer.find("Content-Length: ");
    if (end == std::string::npos || at == std::string::npos || at > end) return false;
    return answer.size() >= end + 4 + std::stoul(answer.substr(at + 16));
  };
  while (!complete() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// A body that no route reads is refused from its head: the answer comes
// while the body is still arriving, and none of it is kept.
TEST_F(ProcessTest, BodiesNoRouteReadsAreRefusedBeforeTheyAreRead) {
  ASSERT_NO_FATAL_FAILURE(startWithBox());
  struct Case {
    std::string head;
    std::string status;
    std::string code;
  } cases[] = {
      {"PUT /storage/x/y/z HTTP/1.1\r\n" + auth_, "404", "not_found"},
      {"PATCH /api/v1/boxes/" + box_ + " HTTP/1.1\r\n" + auth_, "404", "not_found"},
      {"POST /api/v1/nothing HTTP/1.1\r\n" + auth_, "404", "not_found"},
      {"DELETE /api/v1/boxes/" + box_ + " HTTP/1.1\r\n" + auth_, "400", "invalid_request"},
  };
  long start = p_->PeakKiB();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string answer = AnswerToAnUnfinishedBody(port_, c.head);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"error\":\"" + c.code + "\""), std::string::npos) << answer.substr(0, 400);
  }
  // The floods of the attack, each to the end (ZELVO_FLOOD_MIB sets their
  // size to measure the peak; the test's own are smaller).
  const size_t flood = std::getenv("ZELVO_FLOOD_MIB") ? std::stoul(std::getenv("ZELVO_FLOOD_MIB")) << 20 : 64u << 20;
  for (const auto& c : cases) SendBody(port_, c.head, flood, true, 'b');
  long peak = p_->PeakKiB();
  std::printf("four floods of %zu MiB in chunks without a route: peak RSS %ld KiB, %ld KiB over the start\n",
              flood >> 20, peak, peak - start);
  // Still serving, and the box was neither changed nor deleted.
  EXPECT_EQ(api_->Get("/api/v1/boxes/" + box_).status, 200);
}

// `start`, then `floodBytes` bytes repeating `fill`, then, unless
// `stall`, the end of the sending side; meanwhile the answer is read to
// the connection's end. A server that stops reading to answer is not
// waited for: the flood stops where sending fails.
std::string AnswerToAFlood(int port, const std::string& start, size_t floodBytes, const std::string& fill,
                           bool stall = false) {
  int fd = Connect(port);
  if (fd < 0) return "";
  std::thread sender([&] {
    auto sendAll = [fd](std::string_view s) { return SendAll(fd, s); };
    std::string piece;
    while (!fill.empty() && piece.size() < (1u << 20)) piece += fill;
    bool ok = sendAll(start);
    for (size_t left = floodBytes; ok && left > 0;) {
      size_t n = std::min(left, piece.size());
      ok = sendAll(std::string_view(piece).substr(0, n));
      left -= n;
    }
    if (!stall) ::shutdown(fd, SHUT_WR);
  });
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::shutdown(fd, SHUT_RDWR);  // ends a sender the server no longer reads from
  sender.join();
  ::close(fd);
  return answer;
}

// One answer, up to the end of its body by its length, from `fd`.
std::string ReadAnswer(int fd) {
  std::string answer;
  char c;
  while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) answer += c;
  size_t at = answer.find("Content-Length: ");
  if (at == std::string::npos) return answer;
  for (size_t left = std::stoul(answer.substr(at + 16)); left > 0 && ::recv(fd, &c, 1, 0) == 1; --left) answer += c;
  return answer;
}

// Heads and size lines in chunks are read a line at a time; a line that
// never ends, or a head that never does, once grew the service's memory
// as far as the client cared to send. Each is refused once past its
// bound, and the service serves on, kept connections and all.
TEST_F(ProcessTest, OverlongLinesAndHeadsAreRefusedWithinTheirBound) {
  ASSERT_NO_FATAL_FAILURE(startWithBox());

  // ZELVO_FLOOD_MIB sets the size of the floods to measure the peak; the
  // test's own are smaller.
  const size_t flood = std::getenv("ZELVO_FLOOD_MIB") ? std::stoul(std::getenv("ZELVO_FLOOD_MIB")) << 20 : 64u << 20;
  struct Case {
    const char* name;
    std::string start;
    size_t bytes;
    std::string fill;
    bool stall;
    std::string status;
  } cases[] = {
      {"a request line", "GET /api/v1/config?q=", flood, "a", false, "414"},
      {"a header line", "GET /api/v1/config HTTP/1.1\r\n" + auth_ + "X-Long: ", flood, "a", false, "431"},
      // Each line short; they are kept one by one, so fewer do.
      {"header lines", "GET /api/v1/config HTTP/1.1\r\n" + auth_, std::min(flood, size_t{8} << 20), "X-Many: a\r\n",
       false, "431"},
      {"a size line of a body in chunks",
       "PUT /api/v1/boxes/" + box_ + "/manifest HTTP/1.1\r\n" + auth_ +
           "If-None-Match: *\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n1;x=",
       flood, "a", false, "400"},
      {"a head that stops coming", "GET /api/v1/config HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a", 0, "", true,
       "408"},
  };
  long start = p_->PeakKiB();
  ASSERT_GT(start, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = AnswerToAFlood(port_, c.start, c.bytes, c.fill, c.stall);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"error\":"), std::string::npos) << answer.substr(0, 400);
    long peak = p_->PeakKiB();
    std::printf("%s of %zu MiB: peak RSS %ld KiB, %ld KiB over the start\n", c.name, c.bytes >> 20, peak,
                peak - start);
    if (c.bytes > 0) {
      EXPECT_LT(static_cast<size_t>(peak - start) << 10, c.bytes / 2) << "bytes of growth";
    }
  }

  // Still serving: two requests on one kept connection, the manifest
  // refused above not stored.
  int fd = Connect(port_);
  ASSERT_GE(fd, 0);
  const std::string get = "GET /api/v1/boxes/" + box_ + " HTTP/1.1\r\n" + auth_ + "\r\n";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    std::string answer = ReadAnswer(fd);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << answer.substr(0, 200);
    EXPECT_EQ(answer.find("Connection: close"), std::string::npos) << answer.substr(0, 400);
    EXPECT_NE(answer.find("\"manifestVersion\":0"), std::string::npos) << answer.substr(0, 400);
  }
  ::close(fd);
}

TEST_F(ProcessTest, TheEntraModeTakesItsSettingsAndKeyFromTheCommandLine) {
  // A key file as a shell would write it, line feed and all: every byte counts.
  std::string key = "a key for the development service's tokens\n";
  ASSERT_TRUE(WriteFile(dir_ / "token.key", key));
  Process p({"--data", dir_ / "data", "--addr", "127.0.0.1:0", "--auth", "entra", "--entra-client-id", kEntraClient,
             "--entra-authority", kEntraAuthority, "--entra-api-scope", kEntraScope, "--entra-token-key",
             dir_ / "token.key"},
            errFile());
  std::string origin = p.ReadLine();
  ASSERT_FALSE(origin.empty()) << errText();
  Client api(origin);
  auto c = api.Get("/api/v1/config", "").json();
  EXPECT_EQ(c["authMode"], "entra");
  EXPECT_EQ(c["entra"]["apiScope"], kEntraScope);
  EXPECT_EQ(api.Get("/api/v1/me").status, 401);  // the dev bearer

  // payload {"upn":"ada@contoso.example","name":"Ada","tid":"t","exp":4102444800} (2100-01-01),
  // signed with the key above by an independent HMAC-SHA-256.
  std::string part = base64::EncodeURL(std::string_view(
      R"({"upn":"ada@contoso.example","name":"Ada","tid":"t","exp":4102444800})"));
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(part.data()),
       part.size(), mac, &n);
  std::string token = part + "." + base64::EncodeURL(std::span<const uint8_t>(mac, n));
  Resp me = api.Do("GET", "/api/v1/me", {}, {{"Authorization", "Bearer " + token}}, "");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["email"], "ada@contoso.example");
  EXPECT_EQ(errText().find(token), std::string::npos);
}

TEST_F(ProcessTest, FaultsGivenOnTheCommandLineAreOn) {
  Process p({"--data", dir_ / "data", "--addr", "127.0.0.1:0", "--quiet", "--fault", "route=me,status=503,times=1,retryAfter=5"},
            errFile());
  std::string origin = p.ReadLine();
  ASSERT_FALSE(origin.empty()) << errText();
  Client api(origin);
  Resp failed = api.Get("/api/v1/me");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.header("Retry-After"), "5");
  EXPECT_EQ(api.Get("/api/v1/me").status, 200);
}

}  // namespace
}  // namespace zelvo::devserver::testing
