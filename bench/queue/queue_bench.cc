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
//   queue_bench sink SERVER BOX KEY FILE DIR SINKURL SINKDIR
//                                              the same upload, with the blocks put
//                                              to a WebDAV sink (SINKURL/<file id>/...,
//                                              stored under SINKDIR); the service
//                                              hands out the ticket, and the file is
//                                              complete once the sink holds every
//                                              block at its sealed size. Prints as
//                                              upload, then the process's CPU seconds
//   queue_bench small SERVER BOX KEY FOLDER DIR
//                                              uploads every file of FOLDER, all
//                                              added at once; prints seconds to the
//                                              last done, and the process's CPU seconds
//
// All times and the CPU are of this process alone: the service and the
// sink run elsewhere.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "api/client.h"
#include "api/wire.h"
#include "base/random.h"
#include "kistcrypto/kistcrypto.h"
#include "net/url.h"
#include "queue/local_source.h"
#include "queue/manager.h"
#include "support/selfcheck.h"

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

int64_t peakKiB() { return zelvo::testing::PeakKiB(); }

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The service's upload protocol with storage elsewhere: tickets come from
// the service, with their block template pointed at the sink; completion
// is the sink holding every block at the sealed length.
class sinkUploader final : public Uploader {
 public:
  sinkUploader(std::shared_ptr<api::Client> c, std::string sinkURL, std::string sinkDir)
      : inner_(ClientUploader(c)), sinkURL_(std::move(sinkURL)), sinkDir_(std::move(sinkDir)) {}

  Result<api::Ticket> RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID, int64_t chunks,
                                   int64_t cipherSize) override {
    auto t = inner_->RegisterFile(ctx, boxID, fileID, chunks, cipherSize);
    if (!t) return t;
    if (t->Upload.Mode == api::UploadMode::Parts) return Fail(Err::New("bench: the service chose parts; the sink takes blocks"));
    if (!t->URLTemplate.empty()) t->URLTemplate = sinkURL_ + "/" + std::string(fileID) + "/{blockId}";
    t->UploadedChunks.clear();  // the sink is empty
    std::lock_guard lk(mu_);
    sizes_[std::string(fileID)] = {chunks, cipherSize};
    return t;
  }
  Result<api::PartURLs> PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                 std::span<const int64_t> parts) override {
    return inner_->PartURLs(ctx, boxID, fileID, parts);
  }
  Err PutBlock(const Context& ctx, std::string_view urlTemplate, int64_t index,
               std::span<const uint8_t> sealed) override {
    return inner_->PutBlock(ctx, urlTemplate, index, sealed);
  }
  Err PutPart(const Context& ctx, std::string_view partURL, std::span<const std::span<const uint8_t>> sealed) override {
    return inner_->PutPart(ctx, partURL, sealed);
  }
  Err CompleteFile(const Context&, std::string_view, std::string_view fileID) override {
    std::pair<int64_t, int64_t> want;
    {
      std::lock_guard lk(mu_);
      want = sizes_[std::string(fileID)];
    }
    int64_t n = 0, bytes = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(sinkDir_ + "/" + std::string(fileID), ec)) {
      if (!e.is_regular_file()) continue;
      ++n;
      bytes += static_cast<int64_t>(e.file_size());
    }
    if (ec || n != want.first || bytes != want.second) {
      return Err::New("bench: the sink holds " + std::to_string(n) + " blocks of " + std::to_string(bytes) +
                      " bytes, not " + std::to_string(want.first) + " of " + std::to_string(want.second));
    }
    return {};
  }

 private:
  std::unique_ptr<Uploader> inner_;
  const std::string sinkURL_, sinkDir_;
  std::mutex mu_;
  std::map<std::string, std::pair<int64_t, int64_t>> sizes_;  // guarded by mu_: file id to chunks and sealed bytes
};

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

Header headerOf(const std::string& server, const std::string& boxID, const std::string& path, const struct stat& st) {
  Header hd;
  hd.V = 1;
  hd.FileID = *NewUUID();
  hd.BoxID = boxID;
  hd.Server = server;
  hd.Account = kAccount;
  hd.Origin = core::FileSource::Local;
  hd.Name = path.substr(path.rfind('/') + 1);
  hd.Size = st.st_size;
  hd.Chunks = kistcrypto::ChunkCount(st.st_size);
  hd.Modified = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  hd.AddedAt = Time::Now();
  hd.Path = path;
  return hd;
}

// Uploads the files through one queue: seconds to the last stored chunk
// and to the last file done, or nothing when an upload failed.
std::optional<std::pair<double, double>> run(Uploader& up, const std::string& server, const std::string& boxID,
                                             const std::string& keyText, const std::vector<std::string>& paths,
                                             const std::string& dir) {
  auto key = kistcrypto::DecodeKey(keyText);
  if (!key) return std::nullopt;
  std::vector<Header> headers;
  int64_t chunks = 0;
  for (const auto& p : paths) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    headers.push_back(headerOf(server, boxID, p, st));
    chunks += headers.back().Chunks;
  }
  host h(*key);
  std::mutex mu;
  std::condition_variable cv;
  bool failed = false;
  size_t gone = 0;
  int64_t confirmed = 0;
  Clock::time_point start, lastChunk, done;
  Config c;
  c.Dir = dir;
  c.API = &up;
  c.Host = &h;
  c.Logger = log::Logger::Stderr();
  c.BlockConfirmed = [&](std::string_view, int64_t) {
    std::lock_guard lk(mu);
    if (++confirmed == chunks) lastChunk = Clock::now();
  };
  c.Gone = [&](const Header&, bool d) {
    std::lock_guard lk(mu);
    done = Clock::now();
    ++gone;
    failed = failed || !d;
    cv.notify_all();
  };
  c.Emit = [&](const core::Event& ev) {
    auto* j = std::get_if<core::Job>(&ev.Data);
    if (!j || j->State != core::JobState::Failed) return;
    std::cerr << "upload failed: " << (j->Error ? j->Error->Code + " " + j->Error->Message : "") << "\n";
    std::lock_guard lk(mu);
    failed = true;
    cv.notify_all();
  };
  auto m = Manager::New(c);
  if (!m) return std::nullopt;
  start = Clock::now();
  // As an accepted offer adds them: all at once.
  for (const auto& j : (*m)->AddAll(headers)) {
    if (!j) {
      std::cerr << j.error().Text() << "\n";
      return std::nullopt;
    }
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return failed || gone == headers.size(); });
  if (failed) return std::nullopt;
  auto secs = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
  return std::pair<double, double>(secs(lastChunk), secs(done));
}

int upload(const std::string& server, const std::string& boxID, const std::string& keyText, const std::string& path,
           const std::string& dir) {
  auto up = ClientUploader(client(server));
  auto t = run(*up, server, boxID, keyText, {path}, dir);
  if (!t) return 1;
  std::printf("%.3f %.3f %lld\n", t->first, t->second, static_cast<long long>(peakKiB()));
  return 0;
}

int sink(const std::string& server, const std::string& boxID, const std::string& keyText, const std::string& path,
         const std::string& dir, const std::string& sinkURL, const std::string& sinkDir) {
  sinkUploader up(client(server), sinkURL, sinkDir);
  auto t = run(up, server, boxID, keyText, {path}, dir);
  if (!t) return 1;
  std::printf("%.3f %.3f %lld %.3f\n", t->first, t->second, static_cast<long long>(peakKiB()), cpuSeconds());
  return 0;
}

int small(const std::string& server, const std::string& boxID, const std::string& keyText, const std::string& folder,
          const std::string& dir) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.is_regular_file()) paths.push_back(std::filesystem::absolute(e.path()).string());
  }
  std::sort(paths.begin(), paths.end());
  auto up = ClientUploader(client(server));
  auto t = run(*up, server, boxID, keyText, paths, dir);
  if (!t) return 1;
  std::printf("%.3f %.3f\n", t->second, cpuSeconds());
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
  if (a.size() == 8 && a[0] == "sink") return sink(a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  if (a.size() == 6 && a[0] == "small") return small(a[1], a[2], a[3], a[4], a[5]);
  std::cerr << "usage: queue_bench box SERVER | upload SERVER BOX KEY FILE DIR | urls SERVER BOX SIZE\n"
               "       | sink SERVER BOX KEY FILE DIR SINKURL SINKDIR | small SERVER BOX KEY FOLDER DIR\n";
  return 2;
}
