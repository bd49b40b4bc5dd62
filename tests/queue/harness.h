// What the queue's tests drive it with: a host that hands out box keys and
// local sources (with hooks to stop or disturb a run at a chosen point),
// an uploader that passes every call on to the real service client and
// notes it, an event recorder, and test files with their fresh sealing.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "core/error.h"
#include "kistcrypto/kistcrypto.h"
#include "queue/failure.h"
#include "queue/local_source.h"
#include "queue/manager.h"
#include "support/memlog.h"
#include "support/tempdir.h"

namespace zelvo::queue::testing {

using namespace std::chrono_literals;

// The development account the tests sign in as, and its account text.
inline const std::string kAlice = "alice@zelvo.test";
inline const std::string kAccount = "00000000-0000-4000-8000-00000000de00/alice@zelvo.test";

inline constexpr int64_t MiB = 1 << 20;
inline constexpr int64_t kChunkBytes = 4 * MiB;

// Polls `pred` until it holds; false after a generous bound, so that a
// broken queue fails the test instead of hanging it.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::seconds bound = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A source that calls a hook before every read, for stopping a run in the
// middle of sealing.
class hookedSource final : public Source {
 public:
  hookedSource(std::unique_ptr<Source> inner, std::function<void(int64_t offset)> hook)
      : inner_(std::move(inner)), hook_(std::move(hook)) {}
  SourceInfo Info() override { return inner_->Info(); }
  Err ReadAt(const Context& ctx, std::span<uint8_t> buf, int64_t offset) override {
    if (hook_) hook_(offset);
    return inner_->ReadAt(ctx, buf, offset);
  }
  Err Verify(const Context& ctx) override { return inner_->Verify(ctx); }
  Err Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<Source> inner_;
  std::function<void(int64_t)> hook_;
};

// The engine's part, reduced to what the queue asks of it.
class TestHost final : public Host {
 public:
  void SetKey(const std::string& box, const kistcrypto::BoxKey& key) {
    std::lock_guard lk(mu);
    keys[box] = key;
  }

  Result<kistcrypto::BoxKey> BoxKey(const Context& ctx, std::string_view boxID) override {
    std::function<Err(const Context&, std::string_view)> hook;
    {
      std::lock_guard lk(mu);
      ++boxKeyCalls;
      hook = boxKeyHook;
    }
    if (hook) {
      if (Err e = hook(ctx, boxID)) return Fail(e);
    }
    std::lock_guard lk(mu);
    auto it = keys.find(std::string(boxID));
    if (it == keys.end()) return Fail(ErrBoxGone);
    return it->second;
  }

  Result<std::unique_ptr<Source>> OpenSource(const Context& ctx, const Header& h) override {
    std::function<Err(const Context&, const Header&)> open;
    std::function<void(const Header&, int64_t)> read;
    {
      std::lock_guard lk(mu);
      open = openHook;
      read = readHook;
    }
    if (open) {
      if (Err e = open(ctx, h)) return Fail(e);
    }
    auto s = LocalSource(h.Path);
    if (!s || !read) return s;
    return std::unique_ptr<Source>(new hookedSource(std::move(*s), [read, h](int64_t off) { read(h, off); }));
  }

  // As the engine does it: the same source under a new file id, then the
  // old job removed.
  Err Restart(const Context&, const Header& h) override {
    Header n = h;
    n.FileID = *NewUUID();
    n.AddedAt = Time::Now();
    struct stat st;
    if (::stat(h.Path.c_str(), &st) == 0) {
      n.Size = st.st_size;
      n.Chunks = kistcrypto::ChunkCount(n.Size);
      n.Modified = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    {
      std::lock_guard lk(mu);
      restarts.emplace_back(h.FileID, n.FileID);
    }
    m->Remove(h.FileID);
    auto added = m->Add(n);
    return added ? Err() : added.error();
  }

  std::vector<std::pair<std::string, std::string>> Restarts() {
    std::lock_guard lk(mu);
    return restarts;
  }

  Manager* m = nullptr;  // for Restart
  std::mutex mu;
  std::map<std::string, kistcrypto::BoxKey> keys;  // guarded by mu
  int boxKeyCalls = 0;                             // guarded by mu
  std::function<Err(const Context&, std::string_view)> boxKeyHook;  // guarded by mu
  std::function<Err(const Context&, const Header&)> openHook;       // guarded by mu
  std::function<void(const Header&, int64_t offset)> readHook;      // guarded by mu
  std::vector<std::pair<std::string, std::string>> restarts;       // guarded by mu: old id, new id
};

// One call to the service as the uploader saw it.
struct Call {
  std::string op;       // "register", "parts", "block", "part", "complete"
  std::string fileID;   // register, parts, complete
  int64_t index = -1;   // block: chunk index; part: part number
  std::vector<int64_t> uploaded;  // register: the chunks the answer says the service holds
  std::vector<size_t> sizes;      // part: the sealed chunks' sizes
  bool ok = false;
};

// Passes every call to the real client (real HTTP to the development
// service) and notes it.
class RecordingUploader final : public Uploader {
 public:
  explicit RecordingUploader(std::shared_ptr<api::Client> c) : inner_(ClientUploader(std::move(c))) {}

  Result<api::Ticket> RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID, int64_t chunks,
                                   int64_t cipherSize) override {
    auto t = inner_->RegisterFile(ctx, boxID, fileID, chunks, cipherSize);
    Call c{.op = "register", .fileID = std::string(fileID), .ok = t.has_value()};
    if (t) c.uploaded = t->UploadedChunks;
    note(std::move(c));
    return t;
  }
  Result<api::PartURLs> PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                 std::span<const int64_t> parts) override {
    auto r = inner_->PartURLs(ctx, boxID, fileID, parts);
    note(Call{.op = "parts", .fileID = std::string(fileID), .sizes = {parts.size()}, .ok = r.has_value()});
    return r;
  }
  Err PutBlock(const Context& ctx, std::string_view tmpl, int64_t index, std::span<const uint8_t> sealed) override {
    if (Err e = held(ctx, index)) return e;
    enter();
    Err e = inner_->PutBlock(ctx, tmpl, index, sealed);
    leave();
    note(Call{.op = "block", .fileID = fileOf(tmpl), .index = index, .sizes = {sealed.size()}, .ok = !e});
    if (!e) after(index);
    return e;
  }
  Err PutPart(const Context& ctx, std::string_view url, std::span<const std::span<const uint8_t>> sealed) override {
    if (Err e = held(ctx, partOf(url))) return e;
    enter();
    Err e = inner_->PutPart(ctx, url, sealed);
    leave();
    Call c{.op = "part", .fileID = fileOf(url), .index = partOf(url), .ok = !e};
    for (const auto& s : sealed) c.sizes.push_back(s.size());
    note(c);
    if (!e) after(c.index);
    return e;
  }
  Err CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) override {
    Err e = inner_->CompleteFile(ctx, boxID, fileID);
    note(Call{.op = "complete", .fileID = std::string(fileID), .ok = !e});
    return e;
  }

  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(const std::string& op) {
    std::vector<Call> out;
    for (auto& c : Calls()) {
      if (c.op == op) out.push_back(c);
    }
    return out;
  }
  int MaxConcurrentPuts() {
    std::lock_guard lk(mu_);
    return maxPuts_;
  }
  // Called after a successful put with its chunk index or part number.
  void AfterPut(std::function<void(int64_t)> f) {
    std::lock_guard lk(mu_);
    afterPut_ = std::move(f);
  }

  // Puts of a chunk index or part number above `last` wait, without
  // sending anything, until their run is stopped (and then fail with its
  // context's error), or until HoldNone: a run stopped in the middle of an
  // upload however fast the pipeline is.
  void HoldAbove(int64_t last) {
    std::lock_guard lk(mu_);
    holdAbove_ = last;
    holdCv_.notify_all();
  }
  void HoldNone() { HoldAbove(std::numeric_limits<int64_t>::max()); }

  // The file id and the part number in a storage URL.
  static std::string fileOf(std::string_view url) {
    // .../storage/<box>/<file>/blocks?... or .../parts/<n>?...
    auto at = url.find("/storage/");
    if (at == std::string_view::npos) return {};
    auto rest = url.substr(at + 9);
    rest = rest.substr(rest.find('/') + 1);
    return std::string(rest.substr(0, rest.find('/')));
  }
  static int64_t partOf(std::string_view url) {
    auto at = url.find("/parts/");
    if (at == std::string_view::npos) return -1;
    return std::stoll(std::string(url.substr(at + 7, url.find('?') - at - 7)));
  }

 private:
  Err held(const Context& ctx, int64_t n) {
    std::unique_lock lk(mu_);
    if (!ctx.Wait(holdCv_, lk, [&] { return n <= holdAbove_; })) return ctx.Error();
    return {};
  }
  void note(Call c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }
  void enter() {
    std::lock_guard lk(mu_);
    maxPuts_ = std::max(maxPuts_, ++puts_);
  }
  void leave() {
    std::lock_guard lk(mu_);
    --puts_;
  }
  void after(int64_t n) {
    std::function<void(int64_t)> f;
    {
      std::lock_guard lk(mu_);
      f = afterPut_;
    }
    if (f) f(n);
  }

  std::unique_ptr<Uploader> inner_;
  std::mutex mu_;
  std::vector<Call> calls_;              // guarded by mu_
  int puts_ = 0, maxPuts_ = 0;           // guarded by mu_
  std::function<void(int64_t)> afterPut_;  // guarded by mu_
  int64_t holdAbove_ = std::numeric_limits<int64_t>::max();  // guarded by mu_
  std::condition_variable_any holdCv_;
};

// Every event the queue emitted, in order.
class Events {
 public:
  void operator()(const core::Event& ev) {
    std::lock_guard lk(mu_);
    all_.push_back(ev);
  }
  std::vector<core::Event> All() {
    std::lock_guard lk(mu_);
    return all_;
  }
  // The job events of one job, in order.
  std::vector<core::Job> JobsOf(const std::string& id) {
    std::vector<core::Job> out;
    for (const auto& ev : All()) {
      if (auto* j = std::get_if<core::Job>(&ev.Data); j && j->ID == id) out.push_back(*j);
    }
    return out;
  }
  std::vector<core::JobGone> Gone() {
    std::vector<core::JobGone> out;
    for (const auto& ev : All()) {
      if (auto* g = std::get_if<core::JobGone>(&ev.Data)) out.push_back(*g);
    }
    return out;
  }
  bool GoneWith(const std::string& id, bool done) {
    for (const auto& g : Gone()) {
      if (g.ID == id && g.Done == done) return true;
    }
    return false;
  }
  std::vector<core::Notice> Notices() {
    std::vector<core::Notice> out;
    for (const auto& ev : All()) {
      if (auto* n = std::get_if<core::Notice>(&ev.Data)) out.push_back(*n);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<core::Event> all_;  // guarded by mu_
};

// A file of `size` bytes of seeded pseudo-random content (splitmix64, so
// that large files are cheap to make under the sanitizers too).
inline std::string MakeContent(int64_t size, uint64_t seed) {
  std::string s(static_cast<size_t>(size), '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < s.size(); i += 8) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(s.data() + i, &z, std::min<size_t>(8, s.size() - i));
  }
  return s;
}

inline int64_t MtimeNanos(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The header of a job for a local file.
inline Header LocalHeader(const std::string& server, const std::string& box, const std::string& path,
                          Time addedAt = Time::Now()) {
  Header h;
  h.V = 1;
  h.FileID = *NewUUID();
  h.BoxID = box;
  h.Server = server;
  h.Account = kAccount;
  h.Origin = core::FileSource::Local;
  h.Name = path.substr(path.rfind('/') + 1);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    h.Size = st.st_size;
    h.Identity = FileIdentity{st.st_dev, st.st_ino, st.st_ctim.tv_sec * 1'000'000'000 + st.st_ctim.tv_nsec};
  }
  h.Chunks = kistcrypto::ChunkCount(h.Size);
  h.Modified = MtimeNanos(path);
  h.AddedAt = addedAt;
  h.Path = path;
  return h;
}

// The sealed chunks of a file as a fresh sealing gives them.
inline std::vector<std::string> SealAll(const kistcrypto::BoxKey& box, const std::string& fileID,
                                        const std::string& content) {
  auto key = kistcrypto::DeriveFileKey(box, fileID);
  std::vector<std::string> out;
  const int64_t chunks = kistcrypto::ChunkCount(static_cast<int64_t>(content.size()));
  for (int64_t i = 0; i < chunks; ++i) {
    size_t off = static_cast<size_t>(i * kChunkBytes);
    size_t n = std::min(content.size() - off, static_cast<size_t>(kChunkBytes));
    auto s = kistcrypto::EncryptChunk(*key, fileID, i, i + 1 == chunks,
                                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()) + off, n));
    out.push_back(s ? *s : std::string());
  }
  return out;
}

inline std::string Concat(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

}  // namespace zelvo::queue::testing
