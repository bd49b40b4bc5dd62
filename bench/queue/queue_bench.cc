// The upload queue's whole-program benchmark helper, driven by run.sh
// against a running development service:
//
//   queue_bench box SERVER                     creates a box; prints its id and key
//   queue_bench upload SERVER BOX KEY FILE DIR uploads FILE through a queue in DIR;
//                                              prints seconds to the last stored
//                                              chunk, seconds to done, and the
//                                              process's peak resident KiB
//   queue_bench urls SERVER BOX SIZE           registers a file of SIZE bytes and
//                                              prints one block URL per 4 MiB chunk
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "api/client.h"
#include "api/wire.h"
#include "base/random.h"
#include "kistcrypto/kistcrypto.h"
#include "net/url.h"
#include "queue/local_source.h"
#include "queue/manager.h"

namespace zelvo::queue {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kAccount = "00000000-0000-4000-8000-00000000de00/bench@zelvo.test";

std::shared_ptr<api::Client> client(const std::string& server) {
  auto c = api::New(server, [](const Context&) -> Result<std::string> { return std::string("dev:bench@zelvo.test"); });
  if (!c) {
    std::cerr << c.error().Text() << "\n";
    std::exit(2);
  }
  return *c;
}

int64_t peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

class host final : public Host {
 public:
  explicit host(kistcrypto::BoxKey k) : key_(k) {}
  Result<kistcrypto::BoxKey> BoxKey(const Context&, std::string_view) override { return key_; }
  Result<std::unique_ptr<Source>> OpenSource(const Context&, const Header& h) override { return LocalSource(h.Path); }
  Err Restart(const Context&, const Header&) override { return Err::New("bench: no restart"); }

 private:
  kistcrypto::BoxKey key_;
};

int box(const std::string& server) {
  std::string id = *NewUUID();
  auto b = client(server)->CreateBox(Background(), id, "bob@example.nl", Time::Now().Add(std::chrono::hours(24)));
  if (!b) {
    std::cerr << b.error().Text() << "\n";
    return 1;
  }
  std::cout << id << " " << kistcrypto::EncodeKey(*kistcrypto::GenerateBoxKey()) << "\n";
  return 0;
}

int upload(const std::string& server, const std::string& boxID, const std::string& keyText, const std::string& path,
           const std::string& dir) {
  auto key = kistcrypto::DecodeKey(keyText);
  struct stat st;
  if (!key || ::stat(path.c_str(), &st) != 0) return 2;
  host h(*key);
  auto up = ClientUploader(client(server));
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false, ok = false;
  int64_t confirmed = 0;
  const int64_t chunks = kistcrypto::ChunkCount(st.st_size);
  Clock::time_point start, lastChunk, done;
  Config c;
  c.Dir = dir;
  c.API = up.get();
  c.Host = &h;
  c.Logger = log::Logger::Stderr();
  c.BlockConfirmed = [&](std::string_view, int64_t) {
    std::lock_guard lk(mu);
    if (++confirmed == chunks) lastChunk = Clock::now();
  };
  c.Gone = [&](const Header&, bool d) {
    std::lock_guard lk(mu);
    done = Clock::now();
    finished = true;
    ok = d;
    cv.notify_all();
  };
  c.Emit = [&](const core::Event& ev) {
    auto* j = std::get_if<core::Job>(&ev.Data);
    if (!j || j->State != "failed") return;
    std::cerr << "upload failed: " << (j->Error ? j->Error->Code : "") << "\n";
    std::lock_guard lk(mu);
    finished = true;
    cv.notify_all();
  };
  auto m = Manager::New(c);
  if (!m) return 2;
  Header hd;
  hd.V = 1;
  hd.FileID = *NewUUID();
  hd.BoxID = boxID;
  hd.Server = server;
  hd.Account = kAccount;
  hd.Origin = "local";
  hd.Name = path.substr(path.rfind('/') + 1);
  hd.Size = st.st_size;
  hd.Chunks = chunks;
  hd.Modified = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  hd.AddedAt = Time::Now();
  hd.Path = path;
  start = Clock::now();
  if (auto j = (*m)->Add(hd); !j) {
    std::cerr << j.error().Text() << "\n";
    return 2;
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return finished; });
  if (!ok) return 1;
  auto secs = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  std::printf("%.3f %.3f %lld\n", secs(lastChunk), secs(done), static_cast<long long>(peakKiB()));
  return 0;
}

int urls(const std::string& server, const std::string& boxID, int64_t size) {
  auto t = client(server)->RegisterFile(Background(), boxID, *NewUUID(), kistcrypto::ChunkCount(size),
                                        kistcrypto::CipherSize(size));
  if (!t || t->URLTemplate.empty()) {
    std::cerr << (t ? "no block template (parts mode?)" : t.error().Text()) << "\n";
    return 1;
  }
  const std::string placeholder = "{blockId}";
  for (int64_t i = 0; i < kistcrypto::ChunkCount(size); ++i) {
    std::string u = t->URLTemplate;
    u.replace(u.find(placeholder), placeholder.size(), net::Escape(api::BlockID(i)));
    std::cout << u << "\n";
  }
  return 0;
}

}  // namespace
}  // namespace zelvo::queue

int main(int argc, char** argv) {
  using namespace zelvo::queue;
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "box") return box(a[1]);
  if (a.size() == 6 && a[0] == "upload") return upload(a[1], a[2], a[3], a[4], a[5]);
  if (a.size() == 4 && a[0] == "urls") return urls(a[1], a[2], std::stoll(a[3]));
  std::cerr << "usage: queue_bench box SERVER | upload SERVER BOX KEY FILE DIR | urls SERVER BOX SIZE\n";
  return 2;
}
