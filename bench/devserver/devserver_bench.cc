// The development service's benchmark helper, driven by run.sh:
//
//   devserver_bench urls SERVER N      creates a box, registers a file of N
//                                      chunks and prints one block URL a chunk
//   devserver_bench small SERVER N     N files of 10 KiB the way the client
//                                      sends one (register, one block,
//                                      complete) over one kept connection;
//                                      prints seconds in all
//   devserver_bench sink ORIGIN N      N PUTs of 10 KiB to ORIGIN/small/<i>
//                                      over one kept connection; prints seconds
//   devserver_bench clear SERVER 1     deletes every box of the bench's account
//   devserver_bench disk DIR N         the disk's own pace: three threads store
//                                      N files of 4 MiB in DIR the way the
//                                      service stores a piece (written in 1 MiB
//                                      steps with writeback started after each,
//                                      fsync, renamed into place, folder
//                                      fsync); prints seconds
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <httplib.h>
#include <openssl/evp.h>

#include "base/json.h"
#include "base/random.h"
#include "base/time.h"
#include "devserver/records.h"

namespace zelvo::devserver {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kSmall = 10240;

[[noreturn]] void die(const std::string& what) {
  std::cerr << "devserver_bench: " << what << "\n";
  std::exit(1);
}

httplib::Headers auth() { return {{"Authorization", "Bearer dev:bench@zelvo.test"}}; }

std::unique_ptr<httplib::Client> connect(const std::string& origin) {
  auto c = std::make_unique<httplib::Client>(origin);
  c->set_keep_alive(true);
  c->set_tcp_nodelay(true);  // as the client's curl does
  c->set_url_encode(false);
  c->set_read_timeout(120, 0);
  c->set_write_timeout(120, 0);
  return c;
}

std::string post(httplib::Client& c, const std::string& path, const json::Ordered& body, int want) {
  auto r = c.Post(path, auth(), json::Encode(body), "application/json");
  if (!r || r->status != want) die(path + ": " + (r ? std::to_string(r->status) + " " + r->body : "no answer"));
  return r->body;
}

std::string newBox(httplib::Client& c) {
  std::string id = *NewUUID();
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["recipientEmail"] = "ontvanger@example.nl";
  o["expiresAt"] = Time::FromUnix(Time::Now().Unix() + 7 * 86400).Format();
  post(c, "/api/v1/boxes", o, 201);
  return id;
}

// The block URL template of a new file of `plain` bytes.
std::string registerFile(httplib::Client& c, const std::string& box, const std::string& file, int64_t plain) {
  json::Ordered o = json::Ordered::object();
  int64_t chunks = ChunkCount(plain);
  o["fileId"] = file;
  o["chunks"] = chunks;
  o["cipherSize"] = plain + kTagSize * chunks;
  o["uploadModes"] = json::Ordered::array({"blocks"});
  auto t = json::Parse(post(c, "/api/v1/boxes/" + box + "/files", o, 200));
  if (!t || !(*t)["urlTemplate"].is_string()) die("no url template");
  return (*t)["urlTemplate"].get<std::string>();
}

std::string blockURL(std::string tmpl, int64_t index) {
  char digits[24];  // block ids hold 8 digits: the index is below 10^8
  std::snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(index));
  unsigned char id[13];
  EVP_EncodeBlock(id, reinterpret_cast<const unsigned char*>(digits), 8);
  std::string b(reinterpret_cast<char*>(id), 12);
  b.replace(b.size() - 1, 1, "%3D");
  tmpl.replace(tmpl.find("{blockId}"), 9, b);
  return tmpl;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int urls(const std::string& server, int64_t n) {
  auto c = connect(server);
  std::string box = newBox(*c);
  std::string tmpl = registerFile(*c, box, *NewUUID(), n * kChunkSize);
  for (int64_t i = 0; i < n; ++i) std::cout << blockURL(tmpl, i) << "\n";
  return 0;
}

int small(const std::string& server, int64_t n) {
  auto c = connect(server);
  std::string box = newBox(*c);
  std::string sealed(static_cast<size_t>(kSmall + kTagSize), 's');
  auto start = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    std::string file = *NewUUID();
    std::string url = blockURL(registerFile(*c, box, file, kSmall), 0);
    auto r = c->Put(url.substr(server.size()), sealed, "application/octet-stream");
    if (!r || r->status != 201) die("put: " + (r ? std::to_string(r->status) : std::string("no answer")));
    post(*c, "/api/v1/boxes/" + box + "/files/" + file + "/complete", json::Ordered::object(), 200);
  }
  std::printf("%.6f\n", since(start));
  return 0;
}

int sink(const std::string& origin, int64_t n) {
  auto c = connect(origin);
  std::string body(static_cast<size_t>(kSmall + kTagSize), 's');
  auto start = Clock::now();
  for (int64_t i = 0; i < n; ++i) {
    auto r = c->Put("/small/" + std::to_string(i), body, "application/octet-stream");
    if (!r || (r->status != 201 && r->status != 204)) die("sink put: " + (r ? std::to_string(r->status) : std::string("no answer")));
  }
  std::printf("%.6f\n", since(start));
  return 0;
}

int clear(const std::string& server) {
  auto c = connect(server);
  auto r = c->Get("/api/v1/boxes", auth());
  if (!r || r->status != 200) die("list boxes");
  auto v = json::Parse(r->body);
  if (!v || !(*v)["boxes"].is_array()) die("list boxes: no list");
  for (const auto& b : (*v)["boxes"]) {
    auto d = c->Delete("/api/v1/boxes/" + b["id"].get<std::string>(), auth());
    if (!d || d->status != 204) die("delete box");
  }
  return 0;
}

int disk(const std::string& dir, int64_t n) {
  std::string block(static_cast<size_t>(kChunkSize), '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  constexpr size_t kStep = 1 << 20;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) die("disk: " + dir);
  auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int64_t i = w; i < n; i += 3) {
        std::string path = dir + "/d" + std::to_string(i), tmp = dir + "/.in-d" + std::to_string(i);
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) die("disk: " + tmp);
        for (size_t off = 0; off < block.size(); off += kStep) {
          size_t len = std::min(kStep, block.size() - off);
          if (::write(fd, block.data() + off, len) != static_cast<ssize_t>(len)) die("disk: " + tmp);
          ::sync_file_range(fd, static_cast<off_t>(off), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
        }
        if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0 || ::fsync(dfd) != 0) {
          die("disk: " + path);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  std::printf("%.6f\n", since(start));
  ::close(dfd);
  return 0;
}

}  // namespace
}  // namespace zelvo::devserver

int main(int argc, char** argv) {
  using namespace zelvo::devserver;
  if (argc != 4) die("usage: devserver_bench urls|small|sink|disk|clear ORIGIN N");
  std::string cmd = argv[1], origin = argv[2];
  int64_t n = std::atoll(argv[3]);
  if (n < 1) die("N must be at least 1");
  if (cmd == "urls") return urls(origin, n);
  if (cmd == "small") return small(origin, n);
  if (cmd == "sink") return sink(origin, n);
  if (cmd == "disk") return disk(origin, n);
  if (cmd == "clear") return clear(origin);
  die("unknown command " + cmd);
}
