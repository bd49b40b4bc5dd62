// The pieces of the command-line program: output for people or scripts,
// waiting for uploads with a progress bar, Ctrl-C, and the hand-over to a
// running window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "cli/cli.h"
#include "core/core.h"

namespace zelvo::cli {

// --- Ctrl-C -------------------------------------------------------------

// Blocks SIGINT and SIGTERM in every thread (call before any thread
// starts) and takes them on a thread of its own: the first one sets the
// flag, cancels the root context and wakes the waits; a second one ends the
// program at once (the queue's files are safe against that).
void CatchInterrupts(CancelFunc cancel);
bool Interrupted();

// --- output -------------------------------------------------------------

struct Out {
  std::ostream& out;
  std::ostream& err;
  bool tty = false;     // standard output is a terminal: tables and words
  bool errTty = false;  // standard error is a terminal: the progress bar
};

// The window's formats and words, so that both read alike.
std::string HumanBytes(int64_t n);
std::string HumanDate(const Time& t);
std::string BoxStatusLabel(std::string_view status);
std::string WaitLabel(std::string_view wait);
std::string JobLabel(const core::Job& j);
// Time left as a clock, whole seconds rounded up: "0:12", "1:02:03".
std::string ClockText(double seconds);
// Sent of total bytes, and with a rate above 0 the speed and the time
// left: "12,0 MB van 60,0 MB · 4,0 MB/s · nog 0:12".
std::string ProgressText(int64_t sent, int64_t total, int64_t rate);
// A job's progress as its row in the window reads: the speed only while
// it uploads, nothing for a job that is done or has no bytes.
std::string JobProgressText(const core::Job& j, int64_t rate);
// A file of a box without a job for it here, in the words of its row in
// the window (a job's row reads JobLabel).
std::string FileStateLabel(std::string_view state, std::string_view source);
// What the window's banner says of the connection and of Microsoft 365:
// one sentence each, none when all is well.
std::vector<std::string> StatusNotes(const core::Status& s);
// A shared box whose key has left this computer: its list cannot be read.
bool ListSealed(const core::BoxDetail& d);
// The expiry of `--expires`: a number of days (that day at 23:59 local
// time, as the window's date field) or a date "JJJJ-MM-DD"; at most
// `maxDays` from now when that is above 0.
Result<Time> ExpiryFrom(std::string_view text, int64_t maxDays, const Time& now);
void PrintStatus(const Out& o, const core::Status& s);
void PrintBoxes(const Out& o, const std::vector<core::Box>& boxes);
// `jobs`: the queue's jobs, so that a file whose upload runs here reads as
// that job (as in the window).
void PrintBox(const Out& o, const core::BoxDetail& d, const std::vector<core::Job>& jobs = {});
void PrintJobs(const Out& o, const std::vector<core::Job>& jobs);

// The user's message of a failure: the engine's Dutch message when it
// carries a record, else the error's text.
std::string MessageOf(const Err& err);
// The exit status that belongs to a failure.
int ExitFor(const Err& err);

// --- waiting for uploads -------------------------------------------------

enum class Waited { Done, Failed, Interrupted, Stuck };
struct WaitResult {
  Waited how = Waited::Done;
  std::string message;  // for Failed and Stuck
};

// Follows the engine's events from construction on, so that nothing that
// happens between subscribing and the call that makes jobs is missed.
class Tracker {
 public:
  Tracker(core::Core& c, const Out& o);
  ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Until every job in `ids` has left the queue done, or one fails, or one
  // waits for something only the user can give (a sign-in, consent), or
  // Ctrl-C. Draws the progress bar on standard error when it is a terminal.
  WaitResult Wait(const std::set<std::string>& ids);

 private:
  struct state;
  std::shared_ptr<state> s_;
  core::Core& c_;
  std::function<void()> end_;
  Out o_;
};

// --- the running window --------------------------------------------------

enum class Handed { Delivered, NoWindow, NoAnswer, TooMany };
// Hands `paths` (absolute) to the desktop program's single-instance
// channel, where they become an offer in its window. More paths or bytes
// than one launch may carry (launch::kMaxPathArgs, kMaxHandOverBytes) are
// not sent at all: TooMany.
Handed HandToWindow(const std::vector<std::string>& paths);
// Whether a desktop program listens on that channel (it then holds the
// data directory, unless it runs on another one with this runtime folder).
bool WindowListens();

}  // namespace zelvo::cli
