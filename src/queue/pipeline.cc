// One run of one job: from the box key to the service's confirmation that
// the file is complete. No chunk leaves before its fingerprint is on
// stable storage in the job file, so that a later run can prove what the
// service holds came from this very source.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "api/error.h"
#include "base/random.h"
#include "core/error.h"
#include "kistcrypto/kistcrypto.h"
#include "queue/failure.h"
#include "queue/internal.h"
#include "queue/manager.h"

namespace zelvo::queue {

using core::JobState;
namespace code = core::code;

int64_t sentOf(int64_t size, const std::set<int64_t>& indexes) {
  int64_t n = 0;
  for (int64_t i : indexes) n += plainLength(size, i);
  return n;
}

int partSlots(int64_t blocksPerPart) { return static_cast<int>(std::clamp<int64_t>((blocksPerPart + 1) / 2, 1, 3)); }

bool partPresent(const api::Ticket& t, int64_t chunks, int64_t part) {
  const int64_t per = t.Upload.BlocksPerPart;
  if (t.Upload.Mode != api::UploadMode::Parts || per <= 0) return false;
  const std::set<int64_t> held(t.UploadedChunks.begin(), t.UploadedChunks.end());
  for (int64_t i = part * per; i < std::min(chunks, (part + 1) * per); ++i) {
    if (!held.contains(i)) return false;
  }
  return true;
}

bool usable(const partURL& u, const Time& now) {
  return !u.url.empty() && (u.expires.IsZero() || u.expires.Sub(now) > std::chrono::seconds(120));
}

Result<std::vector<uint8_t*>> gatherPool::take(const Context& ctx, size_t n) {
  // An ended context gets nothing, even when items are free: a worker
  // whose run was stopped must not go on to a put.
  if (Err e = ctx.Error()) return Fail(e);
  MutexLock lk(mu_);
  std::vector<uint8_t*> got;
  if (n <= 1) {
    if (!ctx.Wait(cv_, lk, [this]() REQUIRES(mu_) { return !free_.empty(); })) return Fail(ctx.Error());
    got.push_back(free_.back());
    free_.pop_back();
    return got;
  }
  if (!ctx.Wait(cv_, lk, [this]() REQUIRES(mu_) { return !gathering_; })) return Fail(ctx.Error());
  gathering_ = true;
  while (got.size() < n) {
    if (!ctx.Wait(cv_, lk, [this]() REQUIRES(mu_) { return !free_.empty(); })) {
      for (auto* s : got) free_.push_back(s);
      gathering_ = false;
      cv_.notify_all();
      return Fail(ctx.Error());
    }
    got.push_back(free_.back());
    free_.pop_back();
  }
  gathering_ = false;
  cv_.notify_all();
  return got;
}

void gatherPool::give(const std::vector<uint8_t*>& items) {
  if (items.empty()) return;
  MutexLock lk(mu_);
  for (auto* s : items) free_.push_back(s);
  cv_.notify_all();
}

namespace {

constexpr size_t kBufferBytes = static_cast<size_t>(kChunk) + kistcrypto::TagSize;
// Read, sealed and fingerprinted in one go: well inside a core's cache.
constexpr size_t kSealPiece = 128 * 1024;

std::vector<std::unique_ptr<uint8_t[]>> allocateBuffers() {
  std::vector<std::unique_ptr<uint8_t[]>> b;
  // Not zero-filled: every use overwrites what it reads, and pages never
  // used take no memory.
  for (int i = 0; i < kBuffers; ++i) b.emplace_back(new uint8_t[kBufferBytes]);
  return b;
}

std::vector<uint8_t*> pointers(const std::vector<std::unique_ptr<uint8_t[]>>& bufs) {
  std::vector<uint8_t*> p;
  for (const auto& b : bufs) p.push_back(b.get());
  return p;
}

}  // namespace

slotPool::slotPool()
    : bufs_(allocateBuffers()), buffers_(pointers(bufs_)), slots_(std::vector<uint8_t*>(kSlots, nullptr)) {}

// What every step of one run needs.
struct Manager::run {
  Context ctx;
  jobPtr j;
  uint64_t gen = 0;
  const kistcrypto::Key* key = nullptr;  // owned and wiped by upload
  Source* src = nullptr;
  int64_t size = 0;
  int64_t chunks = 0;
};

namespace {

Err internalErr(std::string message, Err cause = {}) {
  return core::MakeError(code::kInternal, std::move(message), false, std::move(cause));
}
Err internalErr() { return internalErr(std::string(failureMessage(code::kInternal))); }


std::vector<int64_t> sortedKeys(const std::set<int64_t>& s) { return {s.begin(), s.end()}; }

// The first error of a batch of workers; it also ends the batch.
class firstError {
 public:
  explicit firstError(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void set(Err e) {
    {
      MutexLock lk(mu_);
      if (err_) return;
      err_ = std::move(e);
    }
    cancel_();
  }
  Err get() {
    MutexLock lk(mu_);
    return err_;
  }

 private:
  CancelFunc cancel_;
  Mutex mu_;
  Err err_ GUARDED_BY(mu_);
};

// The chunk or part workers of one batch. Finished ones are joined as new
// ones start, so that a long batch holds no more threads (and stacks) than
// it has slots.
class workerSet {
 public:
  ~workerSet() { joinAll(); }
  void start(std::function<void()> f) {
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    ws_.push_back({std::thread([f = std::move(f), done] {
                     f();
                     done->store(true);
                   }),
                   done});
  }
  void joinAll() {
    for (auto& w : ws_) w.t.join();
    ws_.clear();
  }

 private:
  void reap() {
    std::erase_if(ws_, [](worker& w) {
      if (!w.done->load()) return false;
      w.t.join();
      return true;
    });
  }
  struct worker {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<worker> ws_;
};

// Hands the wire to the workers of a batch in the order they were
// started: pieces go out in file order however their reads and seals
// finish, and an earlier piece never waits for a slot behind later ones.
class turns {
 public:
  explicit turns(size_t n) : passed_(n, false) {}
  // Waits until every earlier turn has passed; false when the context
  // ended first.
  bool wait(const Context& ctx, size_t k) {
    MutexLock lk(mu_);
    return ctx.Wait(cv_, lk, [&]() REQUIRES(mu_) { return next_ >= k; });
  }
  // Turn `k` is over (its worker holds its slots, or has ended).
  void pass(size_t k) {
    MutexLock lk(mu_);
    if (k >= passed_.size() || passed_[k]) return;
    passed_[k] = true;
    while (next_ < passed_.size() && passed_[next_]) ++next_;
    cv_.notify_all();
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<bool> passed_ GUARDED_BY(mu_);
  size_t next_ GUARDED_BY(mu_) = 0;  // the first turn not yet passed
};

// The end of every worker that puts: waits for turn `k`, takes `n` slots,
// hands the turn on and puts.
template <typename Put>
Err onTheWire(const Context& ctx, turns& order, size_t k, slotPool& pool, size_t n, Put put) {
  auto slots = order.wait(ctx, k) ? pool.takeSlots(ctx, n) : Result<std::vector<uint8_t*>>(Fail(ctx.Error()));
  order.pass(k);
  if (!slots) return slots.error();
  Err err = put();
  pool.giveSlots(*slots);
  return err;
}

// How many chunks of one run may be in hand at once (read, sealed, waiting
// for the wire or on it): one for each slot and two being sealed, so that
// slots coming free close together each find a chunk ready. Reading and
// sealing further ahead makes no put start sooner, and a chunk sealed long
// before it goes out has left the processor's cache by then, so its bytes
// come back from memory to be sent; more readers of one file at once also
// contend in the page cache.
constexpr size_t kInHand = kSlots + 2;

// A count of pieces in hand, waited on until below a bound.
class inHand {
 public:
  explicit inHand(size_t bound) : bound_(bound) {}
  // False when the context ended first.
  bool enter(const Context& ctx) {
    MutexLock lk(mu_);
    if (!ctx.Wait(cv_, lk, [this]() REQUIRES(mu_) { return n_ < bound_; })) return false;
    ++n_;
    return true;
  }
  void leave() {
    {
      MutexLock lk(mu_);
      --n_;
    }
    cv_.notify_all();
  }

 private:
  const size_t bound_;
  Mutex mu_;
  std::condition_variable_any cv_;
  size_t n_ GUARDED_BY(mu_) = 0;
};

// One batch of workers, one per piece `k` of `n`: each starts once the
// `buffersFor(k)` buffers it needs are its own and fewer than `most` of the
// batch's workers are at work, and holds them until it ends.
// `work(br, order, k, held)` is a worker's job under the batch's own run;
// the first error ends the batch.
template <typename Run, typename Buffers, typename Work>
Err runBatch(const Run& r, slotPool& pool, size_t n, size_t most, Buffers buffersFor, Work work) {
  auto [bctx, bcancel] = WithCancel(r.ctx);
  firstError first(bcancel);
  Run br = r;
  br.ctx = bctx;
  turns order(n);      // outlives the workers
  inHand ahead(most);  // so does this
  workerSet workers;
  for (size_t k = 0; k < n; ++k) {
    if (!ahead.enter(bctx)) break;
    auto bufs = pool.takeBuffers(bctx, buffersFor(k));
    if (!bufs) {
      ahead.leave();
      break;
    }
    std::vector<uint8_t*> held = *bufs;
    try {
      workers.start([&br, &first, &order, &ahead, &pool, &work, k, held] {
        Err err = work(br, order, k, held);
        order.pass(k);
        pool.giveBuffers(held);
        if (err) first.set(err);
        ahead.leave();
      });
    } catch (const std::system_error&) {
      order.pass(k);
      pool.giveBuffers(held);
      ahead.leave();
      first.set(internalErr());
      break;
    }
  }
  workers.joinAll();
  Err err = first.get();
  if (!err) err = r.ctx.Error();
  bcancel();
  return err;
}

}  // namespace

// What the service holds of a file, as its fresh ticket says.
struct Manager::holdings {
  bool partsMode = false;
  bool nothingLeft = false;  // the service holds the whole file
  int64_t perPart = 0;       // chunks per part in parts mode
  std::set<int64_t> uploaded;
};

Result<kistcrypto::Key> Manager::fileKey(const Context& ctx, const queue::Header& h) {
  // The box key is gone as soon as the file key is derived from it.
  auto boxKey = cfg_.Host->BoxKey(ctx, h.BoxID);
  if (!boxKey) return Fail(boxKey.error());
  auto key = kistcrypto::DeriveFileKey(*boxKey, h.FileID);
  wipe(*boxKey);
  if (!key) {
    return Fail(core::MakeError(code::kKeyUnreadable, "De sleutel van het pakket is onbruikbaar.", false, key.error()));
  }
  return key;
}

Result<std::unique_ptr<Source>> Manager::openUnchanged(const Context& ctx, const queue::Header& h) {
  auto src = cfg_.Host->OpenSource(ctx, h);
  if (!src) return Fail(sourceError(src.error()));
  SourceInfo info = (*src)->Info();
  // A job file written before identities were recorded holds none; it is
  // held to its size and modification time only.
  const bool changed = info.Size != h.Size || (h.Origin == core::FileSource::Local && info.Modified.UnixNano() != h.Modified) ||
                       (h.Identity && info.Identity != h.Identity);
  if (changed) {
    if (Err e = (*src)->Close()) cfg_.Logger.Debug("bron sluiten", {{"fileId", h.FileID}, {"err", e}});
    return Fail(ErrSourceChanged);
  }
  return src;
}

Result<Manager::holdings> Manager::held(const Context& ctx, job& j) {
  auto ticket = ticketFor(ctx, j, /*refresh=*/true);
  if (!ticket) return Fail(ticket.error());
  holdings out;
  out.partsMode = ticket->Upload.Mode == api::UploadMode::Parts;
  // The client accepts a blocks ticket without a template only when the
  // service holds every chunk: then there is nothing left to do.
  out.nothingLeft = out.partsMode ? ticket->Upload.Complete : ticket->URLTemplate.empty();
  if (out.nothingLeft) return out;
  out.perPart = out.partsMode ? ticket->Upload.BlocksPerPart : 0;
  // A part is sealed whole before it is put; more chunks than there are
  // buffers is not a part this client can send (nor one the service offers).
  if (out.partsMode && (out.perPart < 1 || out.perPart > kBuffers)) return Fail(api::MakeError(200, api::kBadResponse));
  for (int64_t i : ticket->UploadedChunks) {
    if (i >= 0 && i < j.h.Chunks) out.uploaded.insert(i);
  }
  return out;
}

Err Manager::startOverIfUnvouched(const Context& ctx, const jobPtr& j, const std::set<int64_t>& uploaded) {
  bool damaged = false, unknown = false;
  {
    MutexLock lk(mu_);
    damaged = j->damaged;
    for (int64_t i : uploaded) unknown = unknown || !j->sent.contains(i);
  }
  if (!damaged && !unknown) return {};
  cfg_.Logger.Warn("upload begint opnieuw: jobbestand onvolledig", {{"fileId", j->h.FileID}});
  if (Err e = cfg_.Host->Restart(ctx, j->h)) return e;
  return ErrRestarted;
}

Err Manager::verifyResumed(const run& r, const std::set<int64_t>& uploaded) {
  bool resumed = false;
  {
    MutexLock lk(mu_);
    resumed = r.j->resumed;
  }
  if (resumed && !uploaded.empty()) {
    if (!setState(r.j, r.gen, JobState::Verifying, sentOf(r.size, uploaded))) return Canceled;
    if (Err e = blocks(r, sortedKeys(uploaded), /*verify=*/true)) return e;
    cfg_.Logger.Info("upload hervat: de blokken op de server zijn nagegaan",
                     {{"fileId", r.j->h.FileID}, {"blokken", static_cast<int64_t>(uploaded.size())}});
  }
  MutexLock lk(mu_);
  if (r.j->gen == r.gen) r.j->resumed = false;
  return {};
}

std::vector<int64_t> Manager::missingWork(const run& r, const holdings& hs, std::set<int64_t>& uploaded) {
  std::vector<int64_t> work;
  if (hs.partsMode) {
    for (int64_t p = 0; p * hs.perPart < r.chunks; ++p) {
      const int64_t first = p * hs.perPart, end = std::min(r.chunks, (p + 1) * hs.perPart);
      bool missing = false;
      for (int64_t i = first; i < end; ++i) missing = missing || !uploaded.contains(i);
      if (!missing) continue;
      work.push_back(p);
      for (int64_t i = first; i < end; ++i) uploaded.erase(i);  // the whole part goes again
    }
  } else {
    for (int64_t i = 0; i < r.chunks; ++i) {
      if (!uploaded.contains(i)) work.push_back(i);
    }
  }
  return work;
}

Err Manager::sendAndComplete(const run& r, holdings hs) {
  const queue::Header& h = r.j->h;
  std::set<int64_t>& uploaded = hs.uploaded;
  // Up to three passes: the service may name chunks it is still missing.
  for (int pass = 1;; ++pass) {
    std::vector<int64_t> work = missingWork(r, hs, uploaded);
    if (!setState(r.j, r.gen, JobState::Uploading, sentOf(r.size, uploaded))) return Canceled;
    if (Err e = hs.partsMode ? parts(r, work, hs.perPart) : blocks(r, work, /*verify=*/false)) return e;
    if (!setState(r.j, r.gen, JobState::Finishing, -1)) return Canceled;
    if (Err e = r.src->Verify(r.ctx)) return sourceError(e);

    Err err = withRetry(r.ctx, timing_, [&] { return cfg_.API->CompleteFile(r.ctx, h.BoxID, h.FileID); });
    if (!err) return {};
    const api::Error* e = api::AsError(err);
    if (!e || pass >= 3) return err;
    if (hs.partsMode) forgetTicket(*r.j);
    if (e->Kind() == api::ServiceCode::Incomplete && !e->Missing.empty()) {
      const std::set<int64_t> missing(e->Missing.begin(), e->Missing.end());
      uploaded.clear();
      for (int64_t i = 0; i < r.chunks; ++i) {
        if (!missing.contains(i)) uploaded.insert(i);
      }
    } else if (e->Kind() == api::ServiceCode::SizeMismatch) {
      uploaded.clear();
    } else {
      return err;
    }
  }
}

Err Manager::upload(const Context& ctx, const jobPtr& j, uint64_t gen) {
  const queue::Header& h = j->h;
  run r;
  r.ctx = ctx;
  r.j = j;
  r.gen = gen;
  r.size = h.Size;
  r.chunks = h.Chunks;

  auto key = fileKey(ctx, h);
  if (!key) return key.error();
  struct keyWiper {
    kistcrypto::Key& k;
    ~keyWiper() { wipe(k); }
  } wipeKey{*key};
  r.key = &*key;

  auto src = openUnchanged(ctx, h);
  if (!src) return src.error();
  std::unique_ptr<Source> source = std::move(*src);
  struct closer {
    Source* s;
    const log::Logger& log;
    const std::string& id;
    ~closer() {
      if (Err e = s->Close()) log.Debug("bron sluiten", {{"fileId", id}, {"err", e}});
    }
  } closeSource{source.get(), cfg_.Logger, h.FileID};
  r.src = source.get();

  auto hs = held(ctx, *j);
  if (!hs) return hs.error();
  if (hs->nothingLeft) return {};
  // A chunk the job file cannot vouch for means nothing the service holds
  // can be trusted: the job starts over under a new file id, and so a new key.
  if (Err e = startOverIfUnvouched(ctx, j, hs->uploaded)) return e;
  // Chunks sent before a restart must still come from this source.
  if (Err e = verifyResumed(r, hs->uploaded)) return e;
  return sendAndComplete(r, std::move(*hs));
}

Result<size_t> Manager::seal(const run& r, int64_t index, bool verify, uint8_t* buf) {
  const size_t n = static_cast<size_t>(plainLength(r.size, index));
  // Read straight into the buffer that is sealed in place and sent, in
  // pieces that stay in the processor's cache from the read through the
  // seal to the fingerprint.
  Err readErr;
  auto fill = [&](std::span<uint8_t> piece, size_t offset) -> Err {
    readErr = r.src->ReadAt(r.ctx, piece, index * kChunk + static_cast<int64_t>(offset));
    return readErr;
  };
  if (n == 0) {
    if (Err e = fill({}, 0)) return Fail(sourceError(e));
  }
  // A job file written before tags served as fingerprints holds SHA-256
  // digests of the sealed chunks; its chunks are still checked that way.
  const bool tags = r.j->h.Fingerprints == kTagFingerprints;
  std::optional<fingerprinter> digest;
  if (!tags) digest.emplace();
  auto w = kistcrypto::EncryptChunkInPieces(*r.key, r.j->h.FileID, index, index + 1 == r.chunks,
                                            std::span<uint8_t>(buf, n + kistcrypto::TagSize), n, kSealPiece, fill,
                                            [&](std::span<const uint8_t> s) {
                                              if (digest) digest->update(s);
                                            });
  if (readErr) return Fail(sourceError(readErr));
  if (!w) return Fail(internalErr(std::string(failureMessage(code::kInternal)), w.error()));
  const std::span<const uint8_t> sealed(buf, *w);
  auto fp = digest ? digest->finish() : TagFingerprint(sealed);
  if (!fp) return Fail(internalErr(std::string(failureMessage(code::kInternal)), fp.error()));

  bool recorded = false;
  {
    MutexLock lk(mu_);
    if (r.j->gen != r.gen) return Fail(Canceled);
    auto it = r.j->sent.find(index);
    if (it != r.j->sent.end()) {
      if (it->second != *fp) return Fail(ErrSourceChanged);
      recorded = true;
    }
  }
  if (verify) {
    if (!recorded) return Fail(internalErr());
    return size_t{0};
  }
  if (!recorded) {
    // Outside mu_: the fsync may take a while, and only this run of this
    // job writes fingerprints, so nothing can record this index meanwhile.
    if (Err e = r.j->file->append(Record{.Index = index, .Fingerprint = *fp})) {
      return Fail(internalErr("De voortgang van de upload kan niet worden opgeslagen.", e));
    }
    MutexLock lk(mu_);
    r.j->sent.emplace(index, *fp);
  }
  return sealed.size();
}

void Manager::confirmed(const run& r, const std::vector<int64_t>& indexes) {
  int64_t n = 0;
  for (int64_t i : indexes) n += plainLength(r.size, i);
  {
    MutexLock lk(mu_);
    if (r.j->gen == r.gen) {
      r.j->sentBytes += n;
      rateBytes_ += n;
      emitJobLocked(r.j, false);
    }
  }
  deliver();
  if (cfg_.BlockConfirmed) {
    for (int64_t i : indexes) cfg_.BlockConfirmed(r.j->h.FileID, i);
  }
}

// Each chunk worker holds one buffer from the read to the end of its put,
// and a slot only while it puts: the next chunks are read, sealed and
// fingerprinted (and their fingerprints made durable) while earlier ones
// are on the wire.
Err Manager::blocks(const run& r, const std::vector<int64_t>& indexes, bool verify) {
  // Checking what the service holds sends nothing, so it seals as many
  // chunks at once as there are buffers.
  return runBatch(
      r, *slots_, indexes.size(), verify ? size_t{kBuffers} : kInHand, [](size_t) { return size_t{1}; },
      [this, &indexes, verify](const run& br, turns& order, size_t k, const std::vector<uint8_t*>& held) -> Err {
        const int64_t index = indexes[k];
        auto sealed = seal(br, index, verify, held[0]);
        if (!sealed) return sealed.error();
        if (verify) return {};
        Err err = onTheWire(br.ctx, order, k, *slots_, 1, [&] {
          return put(br.ctx, *br.j, index, std::span<const uint8_t>(held[0], *sealed));
        });
        if (!err) confirmed(br, {index});
        return err;
      });
}

// A part worker holds a buffer per chunk of its part, and its slots only
// while it puts, so the next part is sealed while this one is on the wire
// whenever the buffers allow.
Err Manager::parts(const run& r, const std::vector<int64_t>& partNums, int64_t perPart) {
  const size_t need = static_cast<size_t>(partSlots(perPart));
  auto span = [&](size_t k) {
    const int64_t part = partNums[k];
    return std::pair{part * perPart, std::min(r.chunks, (part + 1) * perPart)};
  };
  // Parts are bounded by the buffers alone: a part of eight chunks holds
  // them all.
  return runBatch(
      r, *slots_, partNums.size(), size_t{kBuffers},
      [&](size_t k) {
        auto [first, end] = span(k);
        return static_cast<size_t>(end - first);
      },
      [&, this](const run& br, turns& order, size_t k, const std::vector<uint8_t*>& held) -> Err {
        auto [firstChunk, end] = span(k);
        std::vector<std::span<const uint8_t>> sealed;
        std::vector<int64_t> indexes;
        for (int64_t i = firstChunk; i < end; ++i) {
          uint8_t* buf = held[static_cast<size_t>(i - firstChunk)];
          auto n = seal(br, i, /*verify=*/false, buf);
          if (!n) return n.error();
          sealed.emplace_back(buf, *n);
          indexes.push_back(i);
        }
        Err err = onTheWire(br.ctx, order, k, *slots_, need, [&] { return putPart(br.ctx, *br.j, partNums[k], sealed); });
        if (!err) confirmed(br, indexes);
        return err;
      });
}

}  // namespace zelvo::queue
