// Fuzz target for job files as the queue finds them on disk: parse must
// never crash, what it accepts must describe a job that can be uploaded,
// and writing the loaded job out again with the real encoders must read
// back as the same job, undamaged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "queue/jobfile.h"

namespace {

using namespace zelvo;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "job file: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view contents(reinterpret_cast<const char*>(data), size);
  auto parsed = queue::parse(contents);
  if (!parsed) return 0;
  const auto& [valid, job] = *parsed;

  // The valid prefix ends at the last line feed: what openJobFile keeps.
  if (valid == 0 || valid > contents.size() || contents[valid - 1] != '\n' ||
      contents.find('\n', valid) != std::string_view::npos) {
    fail("valid prefix is not up to the last line feed");
  }
  if (!queue::validHeader(job.Header)) fail("accepted header is not valid");
  for (const auto& [index, fp] : job.Sent) {
    if (index < 0 || index >= job.Header.Chunks) fail("fingerprint index outside the file");
    if (json::CountCodePoints(fp) != 32) fail("fingerprint is not 32 characters");
  }
  if (job.State == queue::SavedState::Queued && !job.Code.empty()) fail("failure code without a state");
  if (job.Confirmed < 0 || job.Confirmed > job.Header.Size) fail("confirmed bytes outside the file");

  // What the queue would write for this job, read back.
  std::string again = queue::encodeHeader(job.Header) + "\n";
  for (const auto& [index, fp] : job.Sent) {
    again += queue::encodeRecord(queue::Record{.Index = index, .Fingerprint = fp}) + "\n";
  }
  if (job.State != queue::SavedState::Queued || job.Confirmed != 0) {
    queue::Record last{.State = std::string(queue::SavedStateName(job.State)), .Code = job.Code};
    if (job.Confirmed != 0) last.Confirmed = job.Confirmed;
    again += queue::encodeRecord(last) + "\n";
  }
  auto back = queue::parse(again);
  if (!back) fail("re-encoded job file does not parse");
  const auto& [validAgain, jobAgain] = *back;
  if (validAgain != again.size()) fail("re-encoded job file is not valid to its end");
  if (jobAgain.Damaged) fail("re-encoded job file is damaged");
  if (!(jobAgain.Header == job.Header)) fail("header does not round-trip");
  if (!jobAgain.Header.AddedAt.Identical(job.Header.AddedAt)) fail("added-at time loses its offset");
  if (jobAgain.Sent != job.Sent) fail("fingerprints do not round-trip");
  if (jobAgain.State != job.State || jobAgain.Code != job.Code) fail("state does not round-trip");
  if (jobAgain.Confirmed != job.Confirmed) fail("confirmed bytes do not round-trip");
  return 0;
}
