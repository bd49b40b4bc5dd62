// One run of one job: from the box key to the service's confirmation that
// the file is complete. No chunk leaves before its fingerprint is on
// stable storage in the job file, so that a later run can prove what the
// service holds came from this very source.
#include <algorithm>
#include <atomic>
#include <functional>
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

namespace js = core::job_state;
namespace code = core::code;

int64_t sentOf(int64_t size, const std::set<int64_t>& indexes) {
  int64_t n = 0;
  for (int64_t i : indexes) n += plainLength(size, i);
  return n;
}

int partSlots(int64_t blocksPerPart) { return static_cast<int>(std::clamp<int64_t>((blocksPerPart + 1) / 2, 1, 3)); }

bool partPresent(const api::Ticket& t, int64_t chunks, int64_t part) {
  const int64_t per = t.Upload.BlocksPerPart;
  if (t.Upload.Mode != "parts" || per <= 0) return false;
  const std::set<int64_t> held(t.UploadedChunks.begin(), t.UploadedChunks.end());
  for (int64_t i = part * per; i < std::min(chunks, (part + 1) * per); ++i) {
    if (!held.contains(i)) return false;
  }
  return true;
}

bool usable(const partURL& u, const Time& now) {
  return !u.url.empty() && (u.expires.IsZero() || u.expires.Sub(now) > std::chrono::seconds(120));
}

slotPool::slotPool() {
  for (int i = 0; i < kSlots; ++i) {
    bufs_.emplace_back(new uint8_t[kChunk]);  // not zero-filled: every use overwrites what it reads
    free_.push_back(bufs_.back().get());
  }
}

Result<std::vector<uint8_t*>> slotPool::acquire(const Context& ctx, int n) {
  std::unique_lock lk(mu_);
  std::vector<uint8_t*> got;
  if (n <= 1) {
    if (!ctx.Wait(cv_, lk, [this] { return !free_.empty(); })) return Fail(ctx.Error());
    got.push_back(free_.back());
    free_.pop_back();
    return got;
  }
  if (!ctx.Wait(cv_, lk, [this] { return !multiTaken_; })) return Fail(ctx.Error());
  multiTaken_ = true;
  while (static_cast<int>(got.size()) < n) {
    if (!ctx.Wait(cv_, lk, [this] { return !free_.empty(); })) {
      for (auto* s : got) free_.push_back(s);
      multiTaken_ = false;
      cv_.notify_all();
      return Fail(ctx.Error());
    }
    got.push_back(free_.back());
    free_.pop_back();
  }
  multiTaken_ = false;
  cv_.notify_all();
  return got;
}

void slotPool::release(const std::vector<uint8_t*>& slots) {
  std::lock_guard lk(mu_);
  for (auto* s : slots) free_.push_back(s);
  cv_.notify_all();
}

std::vector<uint8_t> slotPool::takeSealed() {
  {
    std::lock_guard lk(mu_);
    if (!sealed_.empty()) {
      std::vector<uint8_t> b = std::move(sealed_.back());
      sealed_.pop_back();
      return b;
    }
  }
  std::vector<uint8_t> b;
  b.reserve(static_cast<size_t>(kChunk) + kistcrypto::TagSize);
  return b;
}

void slotPool::giveSealed(std::vector<uint8_t> b) {
  if (b.capacity() == 0) return;
  b.clear();
  std::lock_guard lk(mu_);
  sealed_.push_back(std::move(b));
}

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

int64_t unixNanos(const Time& t) { return t.Unix() * 1'000'000'000 + t.Nanosecond(); }

std::vector<int64_t> sortedKeys(const std::set<int64_t>& s) { return {s.begin(), s.end()}; }

// The first error of a batch of workers; it also ends the batch.
class firstError {
 public:
  explicit firstError(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void set(Err e) {
    {
      std::lock_guard lk(mu_);
      if (err_) return;
      err_ = std::move(e);
    }
    cancel_();
  }
  Err get() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  CancelFunc cancel_;
  std::mutex mu_;
  Err err_;  // guarded by mu_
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

}  // namespace

Err Manager::upload(const Context& ctx, const jobPtr& j, uint64_t gen) {
  const queue::Header& h = j->h;
  run r;
  r.ctx = ctx;
  r.j = j;
  r.gen = gen;
  r.size = h.Size;
  r.chunks = h.Chunks;

  // 1, 2: the file key, and the box key gone at once.
  auto boxKey = cfg_.Host->BoxKey(ctx, h.BoxID);
  if (!boxKey) return boxKey.error();
  auto fileKey = kistcrypto::DeriveFileKey(*boxKey, h.FileID);
  wipe(*boxKey);
  if (!fileKey) return core::MakeError(code::kKeyUnreadable, "De sleutel van het pakket is onbruikbaar.", false,
                                       fileKey.error());
  struct keyWiper {
    kistcrypto::Key& k;
    ~keyWiper() { wipe(k); }
  } wipeKey{*fileKey};
  r.key = &*fileKey;

  // 3, 4: the source, which must still be what was added.
  auto src = cfg_.Host->OpenSource(ctx, h);
  if (!src) return sourceError(src.error());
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
  SourceInfo info = source->Info();
  if (info.Size != h.Size || (h.Origin == "local" && unixNanos(info.Modified) != h.Modified)) {
    return ErrSourceChanged;
  }

  // 5 to 8: what the service holds.
  auto ticket = ticketFor(ctx, *j, /*refresh=*/true);
  if (!ticket) return ticket.error();
  const bool partsMode = ticket->Upload.Mode == "parts";
  if (partsMode && ticket->Upload.Complete) return {};
  // The client accepts a blocks ticket without a template only when the
  // service holds every chunk: then there is nothing left to do.
  if (!partsMode && ticket->URLTemplate.empty()) return {};
  const int64_t perPart = partsMode ? ticket->Upload.BlocksPerPart : 0;
  std::set<int64_t> uploaded;
  for (int64_t i : ticket->UploadedChunks) {
    if (i >= 0 && i < r.chunks) uploaded.insert(i);
  }

  // 9, 10: a chunk the job file cannot vouch for means nothing the service
  // holds can be trusted; start over under a new file id, and so a new key.
  bool resumed = false, damaged = false, unknown = false;
  {
    std::lock_guard lk(mu_);
    resumed = j->resumed;
    damaged = j->damaged;
    for (int64_t i : uploaded) unknown = unknown || !j->sent.contains(i);
  }
  if (damaged || unknown) {
    cfg_.Logger.Warn("upload begint opnieuw: jobbestand onvolledig", {{"fileId", h.FileID}});
    if (Err e = cfg_.Host->Restart(ctx, h)) return e;
    return ErrRestarted;
  }

  // 11, 12: chunks sent before a restart must still come from this source.
  if (resumed && !uploaded.empty()) {
    if (!setState(j, gen, js::kVerifying, sentOf(r.size, uploaded))) return Canceled;
    if (Err e = blocks(r, sortedKeys(uploaded), /*verify=*/true)) return e;
    cfg_.Logger.Info("upload hervat: de blokken op de server zijn nagegaan",
                     {{"fileId", h.FileID}, {"blokken", static_cast<int64_t>(uploaded.size())}});
  }
  {
    std::lock_guard lk(mu_);
    if (j->gen == gen) j->resumed = false;
  }

  // 13: up to three completion passes.
  for (int pass = 1;; ++pass) {
    std::vector<int64_t> work;
    if (partsMode) {
      for (int64_t p = 0; p * perPart < r.chunks; ++p) {
        const int64_t first = p * perPart, end = std::min(r.chunks, (p + 1) * perPart);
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
    if (!setState(j, gen, js::kUploading, sentOf(r.size, uploaded))) return Canceled;
    if (Err e = partsMode ? parts(r, work, perPart) : blocks(r, work, /*verify=*/false)) return e;
    if (!setState(j, gen, js::kFinishing, -1)) return Canceled;
    if (Err e = source->Verify(ctx)) return sourceError(e);

    Err err = withRetry(ctx, timing_, [&] { return cfg_.API->CompleteFile(ctx, h.BoxID, h.FileID); });
    if (!err) return {};
    const api::Error* e = api::AsError(err);
    if (!e || pass >= 3) return err;
    if (partsMode) forgetTicket(*j);
    if (e->Code == "incomplete" && !e->Missing.empty()) {
      const std::set<int64_t> missing(e->Missing.begin(), e->Missing.end());
      uploaded.clear();
      for (int64_t i = 0; i < r.chunks; ++i) {
        if (!missing.contains(i)) uploaded.insert(i);
      }
    } else if (e->Code == "size_mismatch") {
      uploaded.clear();
    } else {
      return err;
    }
  }
}

Result<std::optional<std::vector<uint8_t>>> Manager::seal(const run& r, int64_t index, bool verify, uint8_t* slot) {
  const int64_t n = plainLength(r.size, index);
  std::span<uint8_t> plain(slot, static_cast<size_t>(n));
  if (Err e = r.src->ReadAt(r.ctx, plain, index * kChunk)) return Fail(sourceError(e));

  std::vector<uint8_t> sealed = slots_->takeSealed();
  sealed.resize(static_cast<size_t>(n) + kistcrypto::TagSize);  // within its capacity: no new memory
  struct giveBack {
    slotPool& pool;
    std::vector<uint8_t>& b;
    bool keep = false;
    ~giveBack() {
      if (!keep) pool.giveSealed(std::move(b));
    }
  } back{*slots_, sealed};
  auto w = kistcrypto::EncryptChunk(*r.key, r.j->h.FileID, index, index + 1 == r.chunks, plain, sealed);
  if (!w) return Fail(internalErr(std::string(failureMessage(code::kInternal)), w.error()));
  sealed.resize(*w);
  auto fp = Fingerprint(sealed);
  if (!fp) return Fail(internalErr(std::string(failureMessage(code::kInternal)), fp.error()));

  bool recorded = false;
  {
    std::lock_guard lk(mu_);
    if (r.j->gen != r.gen) return Fail(Canceled);
    auto it = r.j->sent.find(index);
    if (it != r.j->sent.end()) {
      if (it->second != *fp) return Fail(ErrSourceChanged);
      recorded = true;
    }
  }
  if (verify) {
    if (!recorded) return Fail(internalErr());
    return std::optional<std::vector<uint8_t>>();
  }
  if (!recorded) {
    // Outside mu_: the fsync may take a while, and only this run of this
    // job writes fingerprints, so nothing can record this index meanwhile.
    if (Err e = r.j->file->append(Record{.Index = index, .Fingerprint = *fp})) {
      return Fail(internalErr("De voortgang van de upload kan niet worden opgeslagen.", e));
    }
    std::lock_guard lk(mu_);
    r.j->sent.emplace(index, *fp);
  }
  back.keep = true;
  return std::optional<std::vector<uint8_t>>(std::move(sealed));
}

void Manager::confirmed(const run& r, const std::vector<int64_t>& indexes) {
  int64_t n = 0;
  for (int64_t i : indexes) n += plainLength(r.size, i);
  {
    std::lock_guard lk(mu_);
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

Err Manager::blocks(const run& r, const std::vector<int64_t>& indexes, bool verify) {
  auto [bctx, bcancel] = WithCancel(r.ctx);
  firstError first(bcancel);
  run br = r;
  br.ctx = bctx;
  workerSet workers;
  for (int64_t index : indexes) {
    auto slot = slots_->acquire(bctx, 1);
    if (!slot) break;
    std::vector<uint8_t*> held = *slot;
    try {
      workers.start([this, &br, &first, index, verify, held] {
        auto sealed = seal(br, index, verify, held[0]);
        Err err = sealed ? Err() : sealed.error();
        if (!err && !verify) {
          err = put(br.ctx, *br.j, index, **sealed);
          if (!err) confirmed(br, {index});
        }
        if (sealed && *sealed) slots_->giveSealed(std::move(**sealed));
        slots_->release(held);
        if (err) first.set(err);
      });
    } catch (const std::system_error&) {
      slots_->release(held);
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

Err Manager::parts(const run& r, const std::vector<int64_t>& partNums, int64_t perPart) {
  auto [bctx, bcancel] = WithCancel(r.ctx);
  firstError first(bcancel);
  run br = r;
  br.ctx = bctx;
  const int need = partSlots(perPart);
  workerSet workers;
  for (int64_t part : partNums) {
    auto slots = slots_->acquire(bctx, need);
    if (!slots) break;
    std::vector<uint8_t*> held = *slots;
    try {
      workers.start([this, &br, &first, part, perPart, held] {
        const int64_t firstChunk = part * perPart, end = std::min(br.chunks, (part + 1) * perPart);
        std::vector<std::vector<uint8_t>> sealed;
        std::vector<int64_t> indexes;
        Err err;
        for (int64_t i = firstChunk; i < end && !err; ++i) {
          auto s = seal(br, i, /*verify=*/false, held[0]);
          if (!s) {
            err = s.error();
            break;
          }
          sealed.push_back(std::move(**s));
          indexes.push_back(i);
        }
        if (!err) err = putPart(br.ctx, *br.j, part, sealed);
        if (!err) confirmed(br, indexes);
        for (auto& b : sealed) slots_->giveSealed(std::move(b));
        slots_->release(held);
        if (err) first.set(err);
      });
    } catch (const std::system_error&) {
      slots_->release(held);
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

}  // namespace zelvo::queue
