// Inside the upload queue: the job as the manager keeps it, the slot pool
// with its multi-slot token, and the chunk arithmetic of the pipeline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync.h"
#include "base/time.h"
#include "core/records.h"
#include "queue/jobfile.h"

namespace zelvo::queue {

inline constexpr int64_t kChunk = 4'194'304;  // plaintext bytes of a full chunk
inline constexpr int kSlots = 3;    // puts at once in the whole queue
inline constexpr int kBuffers = 8;  // chunk buffers; also the most chunks a part may have

// Set once when a run of a job has finished; the next run of the same job
// waits for it.
class doneSignal {
 public:
  void fire() {
    MutexLock lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void wait() {
    MutexLock lk(mu_);
    cv_.wait(lk, [this]() REQUIRES(mu_) { return done_; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

struct partURL {
  std::string url;
  Time expires;  // zero: no known expiry
};

// One job. Every field but the ticket fields is guarded by the manager's
// mu_; `h` and `file` are set at creation and never change.
struct job {
  Header h;
  std::unique_ptr<jobFile> file;
  std::map<int64_t, std::string> sent;  // chunk index to fingerprint
  core::JobState state = core::JobState::Queued;
  core::WaitReason wait;
  std::optional<core::Error> err;
  int64_t sentBytes = 0;
  int64_t recordedBytes = 0;  // the confirmed bytes the job file holds
  bool resumed = false;
  bool damaged = false;
  uint64_t gen = 0;
  bool running = false;
  CancelFunc cancel;
  std::shared_ptr<doneSignal> done;  // of the current (or last) run
  uint64_t kickSeen = 0;
  Time lastEmit;
  bool emitHeld = false;  // a change the rate limit held back, still to go out

  Mutex ticketMu;  // never nested with mu_
  std::optional<api::Ticket> ticket GUARDED_BY(ticketMu);
  std::map<int64_t, partURL> partURLs GUARDED_BY(ticketMu);
};

// A fixed set of things handed out one or several at a time. A taker of
// several holds the pool's gathering token while it collects them, so that
// two takers each holding part of what they need can never block each
// other.
class gatherPool {
 public:
  explicit gatherPool(std::vector<uint8_t*> items) : free_(std::move(items)) {}
  // `n` items (1 to the pool's size); the context's error if it ends
  // first, with nothing held.
  Result<std::vector<uint8_t*>> take(const Context& ctx, size_t n);
  void give(const std::vector<uint8_t*>& items);

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<uint8_t*> free_ GUARDED_BY(mu_);
  bool gathering_ GUARDED_BY(mu_) = false;
};

// What a run needs to move chunks, shared by all jobs of the queue:
//  - chunk buffers of 4 MiB + 16 bytes, allocated once: a chunk is read
//    into one, sealed in place and sent from it, so a buffer holds one
//    chunk from the read to the end of its put. Eight of them: the largest
//    part a service may ask for, and room for the next chunks to be read,
//    sealed and fingerprinted while three are on the wire.
//  - the three slots, tokens for a place on the wire: at most three puts
//    at once in the whole queue, and parts of many chunks take several.
// A worker always takes its buffers before its slots, and a slot holder
// waits for nothing but the network, so the two never deadlock.
class slotPool {
 public:
  slotPool();
  Result<std::vector<uint8_t*>> takeBuffers(const Context& ctx, size_t n) { return buffers_.take(ctx, n); }
  void giveBuffers(const std::vector<uint8_t*>& b) { buffers_.give(b); }
  // `n` slots (1 to 3): tokens that carry no memory, given back as taken.
  Result<std::vector<uint8_t*>> takeSlots(const Context& ctx, size_t n) { return slots_.take(ctx, n); }
  void giveSlots(const std::vector<uint8_t*>& s) { slots_.give(s); }

 private:
  std::vector<std::unique_ptr<uint8_t[]>> bufs_;
  gatherPool buffers_;
  gatherPool slots_;
};

// Plaintext length of chunk `index` of a file of `size` bytes.
inline int64_t plainLength(int64_t size, int64_t index) {
  int64_t n = size - index * kChunk;
  return n < 0 ? 0 : n > kChunk ? kChunk : n;
}
int64_t sentOf(int64_t size, const std::set<int64_t>& indexes);
// Slots a part worker holds: 1 for parts of 2 chunks, 2 for 3 or 4, 3 for 5 to 8.
int partSlots(int64_t blocksPerPart);
// Whether the ticket says the service holds every chunk of `part`.
bool partPresent(const api::Ticket& t, int64_t chunks, int64_t part);
// A part URL that still has more than 120 s to live at `now`.
bool usable(const partURL& u, const Time& now);

}  // namespace zelvo::queue
