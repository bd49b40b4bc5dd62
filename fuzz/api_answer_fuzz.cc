// Fuzz target for the service's answers as the client decodes them: one
// operation of the real client against an answer made of the input (status,
// ETag, Retry-After, body), and the ETag and Retry-After codecs on their
// own. Whatever the client accepts must keep the checks it promises its
// callers; whatever it refuses must come back as a service Error that
// agrees with the answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "answer.h"
#include "api/client_impl.h"
#include "base/random.h"

namespace {

using namespace zelvo;
using zelvo::fuzz::fail;

// Turns one fuzz input into a single HTTP answer and checks what the client makes of it. The ETag
// and Retry-After texts first go straight to their parsers; then a scripted transport hands the
// answer to a client made by api::New, and the first number of the input picks the operation. A
// refusal goes through checkRefusal, or through checks of its own for the manifest and block
// operations. An accepted result must pass the checks of its case and then the closing checks on
// status, nesting and request count. A broken check ends in fail, which aborts the process so that
// the fuzzer keeps the input.
constexpr const char* kName = "api answer";
constexpr std::string_view kBox = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kFile = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Empty text does not count as digits, so callers may hand a match to std::stoll without checking
// for emptiness.
bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A value the parser refuses leaves nothing to check. An accepted one is rebuilt from its number,
// so 7 must read back as 7 from both "7" and W/"7".
void checkETag(std::string_view value) {
  auto v = api::parseETag(value);
  if (!v) return;
  if (*v < 0 || *v > 999'999'999'999'999'999) fail(kName, "ETag version out of range");
  std::string strong = "\"" + std::to_string(*v) + "\"";
  if (api::parseETag(strong) != v || api::parseETag("W/" + strong) != v) fail(kName, "ETag does not round-trip");
}

// Tries the readings in order: a short number of seconds, then a date after `now`, then no delay
// at all.
void checkRetryAfter(std::string_view value, const Time& now) {
  Duration d = api::retryAfter(value, now);
  if (d < Duration::zero()) fail(kName, "negative Retry-After delay");
  // The parser gets the untrimmed value; this trimmed copy is for working out the expected result.
  std::string_view v = value;
  while (!v.empty() && std::string_view(" \t\n\r\v\f").find(v.front()) != std::string_view::npos) v.remove_prefix(1);
  while (!v.empty() && std::string_view(" \t\n\r\v\f").find(v.back()) != std::string_view::npos) v.remove_suffix(1);
  if (allDigits(v)) {
    // Leading zeros do not count towards the length: "000120" leaves "120" and must give 120
    // seconds. For "000" the search finds nothing, and std::min turns that into the end of the
    // text, so `n` is empty and stands for 0; substr would throw on the bare npos.
    std::string_view n = v.substr(std::min(v.find_first_not_of('0'), v.size()));
    if (n.size() <= 6 && d != std::chrono::seconds(n.empty() ? 0 : std::stoll(std::string(n)))) {
      fail(kName, "Retry-After seconds misread");
    }
    // Longer numbers go on to the checks below, where they must give no delay unless they read as
    // a future date.
    if (n.size() <= 6) return;
  }
  // A date in the future is a delay that ends exactly at that date.
  if (auto at = ParseHTTPDate(v, now); at && *at > now) {
    // Beyond what a delay can hold (some 292 years) it stays at the longest one.
    if (d <= Duration::zero()) fail(kName, "future Retry-After date gives no delay");
    if (d != Duration::max() && !(now.Add(d) == *at)) fail(kName, "Retry-After date delay is off");
  } else if (d != Duration::zero()) {
    // Reached by empty text, other unreadable text and dates not after `now`; each must give
    // exactly zero.
    fail(kName, "unusable Retry-After gives a delay");
  }
}

// A refusal must be the service's Error, with the answer's status.
void checkRefusal(const Err& err, int status, const std::string& retryAfter) {
  const api::Error* e = api::AsError(err);
  if (!e) fail(kName, "refusal is not a service Error");
  if (e->Code.empty()) fail(kName, "refusal without a code");
  if (e->RetryAfter < Duration::zero()) fail(kName, "negative Retry-After in a refusal");
  bool ok = status >= 200 && status <= 299;
  // A 2xx answer is refused only for what it says, and the checks after
  // decoding report it as 200 whichever 2xx it was.
  if (ok && e->Code != api::kBadResponse) fail(kName, "a 2xx answer refused for another reason than its body");
  if (!ok && e->Status != status) fail(kName, "refusal names another status");
  // Compares plain digits of at most six characters, without trimming. The digit and length tests
  // must stay ahead of std::stoll, which throws on text without a number or on one too large.
  if (!ok && e->RetryAfter == Duration::zero() && allDigits(retryAfter) && retryAfter.size() <= 6 &&
      std::stoll(retryAfter) > 0) {
    fail(kName, "refusal drops a Retry-After delay");
  }
}

bool validBox(const api::Box& b) { return IsLowerUUID(b.ID); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Line 1: operation, status, chunk count, part numbers; line 2 the ETag,
  // line 3 Retry-After; the rest is the body.
  zelvo::fuzz::Input in(data, size);
  // Signs are skipped as other text, so "-5" reads as 5. The numbers are therefore not negative,
  // and neither are the remainders taken below.
  const auto head = zelvo::fuzz::Input::numbers(in.line());
  // The divisor must match the number of cases in the switch. "19 200 9 1 2" gives operation 8,
  // status 200, 9 chunks and parts 1 and 2.
  const int op = static_cast<int>(zelvo::fuzz::at(head, 0, 0) % 11);
  net::Response r;
  r.status = static_cast<int>(zelvo::fuzz::at(head, 1, 200) % 1000);
  // Keeps the count from 1 to 99,999, which also bounds the loop over chunks in case 8; 0 and
  // 100,000 both become 1.
  const int64_t chunks = std::max<int64_t>(1, zelvo::fuzz::at(head, 2, 1) % 100'000);
  std::vector<int64_t> parts;
  // Duplicates are kept. Without any part numbers, part 0 is asked for, so the list is not empty.
  for (size_t i = 3; i < head.size() && parts.size() < 64; ++i) parts.push_back(head[i] % 100);
  if (parts.empty()) parts.push_back(0);
  const std::string etag(in.line());
  const std::string retryAfter(in.line());
  if (!etag.empty()) r.headers.Set("ETag", etag);
  if (!retryAfter.empty()) r.headers.Set("Retry-After", retryAfter);
  const std::string body(in.rest());
  r.body.assign(body.begin(), body.end());

  const Time now = Time::FromUnix(1'714'555'800);
  checkETag(etag);
  checkRetryAfter(retryAfter, now);
  checkRetryAfter(body.substr(0, 64), now);

  auto script = std::make_shared<zelvo::fuzz::Script>();
  // Added as a copy, because the cases below still compare results with the status and body in
  // `r`.
  script->add(r);
  auto made = api::New("https://zelvo.example", [](const Context&) -> Result<std::string> { return "token"; }, script);
  if (!made) fail(kName, "client not made");
  api::Client& c = **made;
  const Context ctx = Background();
  const bool ok = r.status >= 200 && r.status <= 299;
  auto refused = [&](const Err& e) { checkRefusal(e, r.status, retryAfter); };

  switch (op) {
    case 0: {
      auto cfg = c.Config(ctx);
      // The comma runs the refusal check and then returns 0, so a refused answer skips the closing
      // checks after the switch.
      if (!cfg) return refused(cfg.error()), 0;
      if ((cfg->AuthMode != "entra" && cfg->AuthMode != "dev") || cfg->ChunkSize != 4'194'304) {
        fail(kName, "accepted configuration breaks its checks");
      }
      break;
    }
    case 1: {
      auto me = c.Me(ctx);
      if (!me) return refused(me.error()), 0;
      if (me->Email.empty()) fail(kName, "accepted account without an e-mail address");
      break;
    }
    case 2: {
      auto boxes = c.ListBoxes(ctx);
      if (!boxes) return refused(boxes.error()), 0;
      break;
    }
    case 3: case 4: case 5: {
      auto b = op == 3 ? c.Box(ctx, kBox) : op == 4 ? c.Revoke(ctx, kBox) : c.CreateBox(ctx, kBox, "a@b.nl", now);
      if (!b) return refused(b.error()), 0;
      if (!validBox(*b)) fail(kName, "accepted box with an id that is not a lower-case UUID");
      break;
    }
    // A 404 may come back as a result with Found unset instead of an error. Refusals are checked
    // here more strictly than in checkRefusal: one from a 204 must carry status 204, as 200 is the
    // one status exempt from that comparison.
    case 6: {
      auto m = c.Manifest(ctx, kBox);
      if (!m) {
        if (r.status == 200) {
          const api::Error* e = api::AsError(m.error());
          if (!e || e->Code != api::kBadResponse) fail(kName, "manifest refused for another reason than its answer");
        } else {
          const api::Error* e = api::AsError(m.error());
          if (!e || e->Status != r.status || e->Code.empty()) fail(kName, "manifest refusal is not the answer's Error");
        }
        return 0;
      }
      if (!m->Found) {
        if (r.status != 404) fail(kName, "no manifest, from an answer that is not 404");
        break;
      }
      if (r.status != 200) fail(kName, "manifest from an answer that is not 200");
      if (m->Version != api::parseETag(etag)) fail(kName, "manifest version is not the ETag's");
      // Compares with the full body, so a body cut by the transport's limit cannot pass as a whole
      // manifest.
      if (m->Bytes != r.body) fail(kName, "manifest bytes are not the body");
      break;
    }
    case 7: {
      const uint8_t sealed[29] = {1};
      auto v = c.PutManifest(ctx, kBox, sealed, 3);
      if (!v) return refused(v.error()), 0;
      if (*v <= 0) fail(kName, "accepted manifest version is not positive");
      break;
    }
    case 8: {
      auto t = c.RegisterFile(ctx, kBox, kFile, chunks, 0);
      if (!t) return refused(t.error()), 0;
      const api::Upload& u = t->Upload;
      if (u.Mode == api::UploadMode::Blocks) {
        if (!t->URLTemplate.empty() && t->URLTemplate.find("{blockId}") == std::string::npos) {
          fail(kName, "accepted template without its placeholder");
        }
        if (u.BlocksPerPart != 0 || u.Parts != 0 || !u.URLs.empty() || u.Complete) {
          fail(kName, "blocks ticket keeps parts members");
        }
        // Without a template nothing is uploaded: the service must hold every chunk.
        if (t->URLTemplate.empty()) {
          // A set, so that order and repeats in the service's list do not matter; for 3 chunks it
          // must contain 0, 1 and 2.
          std::set<int64_t> held(t->UploadedChunks.begin(), t->UploadedChunks.end());
          for (int64_t i = 0; i < chunks; ++i) {
            if (!held.contains(i)) fail(kName, "blocks ticket without a template while chunks are missing");
          }
        }
      } else if (u.Mode == api::UploadMode::Parts) {
        if (u.BlocksPerPart < 2 || u.BlocksPerPart > 8) fail(kName, "accepted blocks per part out of range");
        // Rounds up: 9 chunks at 4 per part give (9 + 3) / 4 = 3 parts. The range check above must
        // come first, as it rules out division by zero.
        if (u.Parts != (chunks + u.BlocksPerPart - 1) / u.BlocksPerPart) fail(kName, "accepted part count is wrong");
        if (!t->URLTemplate.empty()) fail(kName, "parts ticket with a template");
        for (const auto& p : u.URLs) {
          if (p.Part < 0 || p.Part >= u.Parts) fail(kName, "accepted part URL outside the file");
          if (!net::ParseURL(p.URL)) fail(kName, "accepted part URL that is not a URL");
        }
      } else {
        fail(kName, "accepted ticket of an unknown mode");
      }
      break;
    }
    case 9: {
      auto got = c.PartURLs(ctx, kBox, kFile, parts);
      if (!got) return refused(got.error()), 0;
      // The answer may leave out parts that were asked for, but may not add others.
      std::set<int64_t> asked(parts.begin(), parts.end());
      for (const auto& p : got->URLs) {
        if (!asked.contains(p.Part)) fail(kName, "part URL that was not asked for");
        auto u = net::ParseURL(p.URL);
        if (!u || u->scheme != "https" || u->hasUser || u->fragment) fail(kName, "accepted part URL is unsafe");
      }
      break;
    }
    case 10: {
      const uint8_t sealed[16] = {};
      Err e = c.PutBlock(ctx, "https://store.example/b?id={blockId}&sig=x", 0, sealed);
      // `!e` means success, so the block must be accepted exactly when the status is 2xx, whatever
      // the body holds.
      if (ok != !e) fail(kName, "storage verdict does not follow the status");
      if (e) {
        const api::Error* rec = api::AsError(e);
        if (!rec || rec->Status != r.status || rec->Code != api::kUploadFailed || rec->RetryAfter < Duration::zero()) {
          fail(kName, "storage refusal is not the upload failure of its status");
        }
      }
      break;
    }
  }
  // Operation 6 may accept a 404, and operation 10 gets here with its refusals too, so both are
  // exempt.
  if (!ok && op != 6 && op != 10) fail(kName, "a non-2xx answer was accepted");
  // The same two are exempt here: a manifest is returned as the body's raw bytes, and a stored
  // block is judged by status.
  if (op != 6 && op != 10 && zelvo::fuzz::tooDeep(body)) fail(kName, "an answer nested too deep was accepted");
  // The script repeats its last answer for further requests, so a retry would show up in nothing
  // but this count.
  if (script->requests() != 1) fail(kName, "one operation sent another number of requests");
  return 0;
}
