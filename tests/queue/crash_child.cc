// The program the crash test kills: it uploads through the queue to the
// development service until the job is done or failed. It writes a line
// for every step worth killing it at (a read before sealing, a put, a
// completion) into a marks file, and before every put it checks on disk
// that the job file already holds the fingerprint of each chunk it sends.
//
//   queue_crash_child --queue DIR --server URL --box ID --key KEY --marks FILE [--add PATH]
//
// Exit status: 0 when the job is done, 3 when it failed, 2 on a usage or
// set-up error.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include "api/client.h"
#include "base/files.h"
#include "base/random.h"
#include "harness.h"
#include "queue/local_source.h"
#include "queue/manager.h"

namespace zelvo::queue::testing {
namespace {

int marksFd = -1;

// One whole line per write, O_APPEND: a kill never leaves half a line.
void mark(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(marksFd, l.data(), l.size());
}

class childHost final : public Host {
 public:
  explicit childHost(kistcrypto::BoxKey key) : key_(key) {}
  Result<kistcrypto::BoxKey> BoxKey(const Context&, std::string_view) override { return key_; }
  Result<std::unique_ptr<Source>> OpenSource(const Context&, const Header& h) override {
    auto s = LocalSource(h.Path);
    if (!s) return s;
    return std::unique_ptr<Source>(
        new hookedSource(std::move(*s), [](int64_t off) { mark("read " + std::to_string(off / kChunkBytes)); }));
  }
  // Nothing in these runs may leave the job file unable to vouch for the
  // service's chunks; if it does, the test must see it.
  Err Restart(const Context&, const Header& h) override {
    mark("RESTART " + h.FileID);
    return Err::New("crash test: restart requested");
  }

 private:
  kistcrypto::BoxKey key_;
};

class checkingUploader final : public Uploader {
 public:
  checkingUploader(std::shared_ptr<api::Client> c, std::string queueDir)
      : inner_(ClientUploader(std::move(c))), dir_(std::move(queueDir)) {}

  Result<api::Ticket> RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID, int64_t chunks,
                                   int64_t cipherSize) override {
    mark("register");
    auto t = inner_->RegisterFile(ctx, boxID, fileID, chunks, cipherSize);
    if (t) perPart_ = t->Upload.BlocksPerPart;
    return t;
  }
  Result<api::PartURLs> PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                 std::span<const int64_t> parts) override {
    return inner_->PartURLs(ctx, boxID, fileID, parts);
  }
  Err PutBlock(const Context& ctx, std::string_view tmpl, int64_t index, std::span<const uint8_t> sealed) override {
    check(fileOf(tmpl), index, sealed);
    mark("put " + std::to_string(index));
    return inner_->PutBlock(ctx, tmpl, index, sealed);
  }
  Err PutPart(const Context& ctx, std::string_view url, std::span<const std::span<const uint8_t>> sealed) override {
    auto at = url.find("/parts/");
    int64_t part = std::stoll(std::string(url.substr(at + 7, url.find('?') - at - 7)));
    for (size_t k = 0; k < sealed.size(); ++k) check(fileOf(url), part * perPart_ + static_cast<int64_t>(k), sealed[k]);
    mark("put " + std::to_string(part));
    return inner_->PutPart(ctx, url, sealed);
  }
  Err CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) override {
    mark("complete");
    return inner_->CompleteFile(ctx, boxID, fileID);
  }

 private:
  static std::string fileOf(std::string_view url) {
    auto rest = url.substr(url.find("/storage/") + 9);
    rest = rest.substr(rest.find('/') + 1);
    return std::string(rest.substr(0, rest.find('/')));
  }
  void check(const std::string& fileID, int64_t index, std::span<const uint8_t> sealed) {
    auto text = fs::ReadFile(jobPath(dir_, fileID));
    auto parsed = text ? parse(*text) : Fail(text.error());
    auto fp = parsed ? ChunkFingerprint(parsed->second.Header, sealed) : Fail(parsed.error());
    if (!fp || !parsed) {
      mark("VIOLATION " + std::to_string(index) + " job file unreadable");
      return;
    }
    auto it = parsed->second.Sent.find(index);
    if (it == parsed->second.Sent.end() || it->second != *fp) {
      mark("VIOLATION " + std::to_string(index) + " sent without its fingerprint recorded");
    }
  }

  std::unique_ptr<Uploader> inner_;
  std::string dir_;
  std::atomic<int64_t> perPart_{0};
};

int run(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i + 1 < argc; i += 2) a[argv[i]] = argv[i + 1];
  for (const char* need : {"--queue", "--server", "--box", "--key", "--marks"}) {
    if (!a.contains(need)) {
      std::cerr << "missing " << need << "\n";
      return 2;
    }
  }
  marksFd = ::open(a["--marks"].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto key = kistcrypto::DecodeKey(a["--key"]);
  auto client = api::New(a["--server"], [](const Context&) -> Result<std::string> { return "dev:" + kAlice; });
  if (marksFd < 0 || !key || !client) return 2;

  childHost host(*key);
  checkingUploader up(*client, a["--queue"]);
  std::mutex mu;
  std::condition_variable cv;
  int result = -1;  // guarded by mu
  Config c;
  c.Dir = a["--queue"];
  c.API = &up;
  c.Host = &host;
  c.Backoff = 1ms;
  c.MaxBackoff = 20ms;
  c.Logger = log::Logger::Stderr();
  c.Emit = [&](const core::Event& ev) {
    auto* j = std::get_if<core::Job>(&ev.Data);
    if (!j || j->State != core::JobState::Failed) return;
    mark("failed " + (j->Error ? j->Error->Code : std::string()));
    std::lock_guard lk(mu);
    result = 3;
    cv.notify_all();
  };
  c.Gone = [&](const Header&, bool done) {
    mark(done ? "done" : "gone");
    std::lock_guard lk(mu);
    result = done ? 0 : 3;
    cv.notify_all();
  };
  auto m = Manager::New(c);
  if (!m) return 2;
  if (a.contains("--add")) {
    Header h = LocalHeader(a["--server"], a["--box"], a["--add"]);
    if (a.contains("--id")) h.FileID = a["--id"];
    if (!(*m)->Add(h)) return 2;
  } else {
    auto n = (*m)->Load(a["--server"], kAccount);
    if (!n) return 2;
    if ((*m)->Len() == 0) {
      mark("nothing");  // done before the last kill, its file already gone
      return 0;
    }
    if (*n == 0) {  // restored as failed
      mark("failed");
      return 3;
    }
  }
  mark("started");
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return result >= 0; });
  int r = result;
  lk.unlock();
  (*m)->Close(Background());
  return r;
}

}  // namespace
}  // namespace zelvo::queue::testing

int main(int argc, char** argv) { return zelvo::queue::testing::run(argc, argv); }
