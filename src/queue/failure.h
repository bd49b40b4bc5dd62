// What a failed upload run means for its job: ignore it, drop the job,
// wait for a kick, or fail with a Dutch message. Also the queue's failure
// codes with their messages, and the notice for a dropped job.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "core/enums.h"
#include "core/records.h"

namespace zelvo::queue {

// The host's answer when a job's box no longer exists or is no longer
// open: "queue: het pakket is er niet meer of is niet meer open".
extern const Err ErrBoxGone;

// The Dutch message of one of the queue's failure codes; that of
// "internal" for any other code.
std::string_view failureMessage(std::string_view code);

// An Err carrying the core error record for `code`: the table's message,
// no cause, retryable exactly for "upload_failed", "source_unreadable" and
// "server". Also rebuilds the error of a failed job read from disk.
Err failure(std::string_view code);

// What settling a run does with its job.
struct Outcome {
  enum class Kind { Cancelled, Gone, Wait, Failure };
  Kind kind = Kind::Cancelled;
  core::WaitReason wait;  // with Wait
  Err err;                // with Failure: carries a core::Error record

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Decides the outcome of a failed run; the tests see through wrapping.
Outcome classify(const Err& err);

// The error a run returns for a failure of its source or of opening it:
// core errors, the changed-source error and context errors unchanged; a
// missing source as "source_missing"; anything else as "source_unreadable"
// with the source's error as cause.
Err sourceError(const Err& err);

// The notice shown when a job is dropped because its box went away.
core::Notice goneNotice();

}  // namespace zelvo::queue
