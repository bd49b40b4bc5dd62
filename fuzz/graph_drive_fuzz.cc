// Fuzz target for what Graph and SharePoint answer the drive reader: a
// drive item's JSON, and the 206 answer of a range read (Content-Range,
// Content-Length, body), through the real reader. An item it accepts must
// be usable; a range read must succeed only with exactly the bytes asked
// for, from an answer whose Content-Range (when it is one) names them.
#include <cstddef>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "answer.h"
#include "graph/drive.h"
#include "kistcrypto/kistcrypto.h"

namespace {

using namespace zelvo;
using zelvo::fuzz::fail;

constexpr const char* kName = "graph drive";
constexpr graph::tuning kOnce{1, Duration::zero(), Duration::zero(), Duration::zero(), std::chrono::minutes(45)};

net::Response answer(int status, std::string_view body) {
  net::Response r;
  r.status = status;
  r.body.assign(body.begin(), body.end());
  return r;
}

std::shared_ptr<graph::Drive> reader(std::shared_ptr<fuzz::Script> script) {
  return graph::NewDrive([](const Context&) -> Result<std::string> { return "token"; }, std::move(script), kOnce,
                         [] { return Time::FromUnix(1'714'555'800); });
}

void item(std::string_view body) {
  auto script = std::make_shared<fuzz::Script>();
  script->add(answer(200, body));
  auto it = reader(script)->Item(Background(), "b!drive-1", "01ITEM");
  if (!it) {
    if (graph::KindOf(it.error()) != graph::Kind::Invalid) fail(kName, "unusable item refused as something else");
    return;
  }
  if (it->IsFolder) return;
  if (it->Name.empty()) fail(kName, "accepted file without a name");
  if (it->Size < 0 || it->Size > kistcrypto::MaxFileSize) fail(kName, "accepted file size out of range");
  if (!(it->Tag.starts_with("c:") || it->Tag.starts_with("e:") || it->Tag.starts_with("m:"))) {
    fail(kName, "accepted file without a change tag");
  }
}

// Reads `n` bytes at `o` of a file of `total` bytes whose download answers
// with `r`; the look-up before it answers with a matching item.
void rangeRead(int64_t o, int64_t n, int64_t total, net::Response r) {
  const graph::Item expected{.Name = "a", .Size = total, .Tag = "c:{A},1"};
  auto script = std::make_shared<fuzz::Script>();
  script->add(answer(200, "{\"name\":\"a\",\"size\":" + std::to_string(total) +
                              ",\"file\":{},\"cTag\":\"{A},1\",\"@microsoft.graph.downloadUrl\":"
                              "\"https://tenant.sharepoint.com/download?x=1\"}"));
  script->add(r);
  std::vector<uint8_t> buf(static_cast<size_t>(n));
  Err e = reader(script)->ReadAt(Background(), "b!drive-1", "01ITEM", expected, buf, o);
  if (e) return;
  if (n == 0) return;
  if (r.status != 206 && r.status != 200) fail(kName, "range read accepted an answer that is neither 200 nor 206");
  if (r.status == 200 && (o != 0 || n != total)) fail(kName, "range read took a whole file for a part of it");
  if (r.body.size() != static_cast<size_t>(n) || std::memcmp(r.body.data(), buf.data(), buf.size()) != 0) {
    fail(kName, "range read gave other bytes than the answer's");
  }
  if (r.status == 206) {
    static const std::regex re(R"(^bytes (\d{1,18})-(\d{1,18})/(\d{1,18}|\*)$)");
    std::smatch m;
    if (auto v = r.headers.Get("Content-Range"); v && std::regex_match(*v, m, re)) {
      if (std::stoll(m[1].str()) != o || std::stoll(m[2].str()) != o + n - 1) {
        fail(kName, "range read accepted a Content-Range for other bytes");
      }
      if (m[3].str() != "*" && std::stoll(m[3].str()) != total) fail(kName, "range read accepted another total size");
    }
  }
  if (auto len = r.headers.Get("Content-Length")) {
    int64_t v = -1;
    auto [end, ec] = std::from_chars(len->data(), len->data() + len->size(), v);
    if (ec != std::errc() || end != len->data() + len->size() || v != n) {
      fail(kName, "range read accepted a Content-Length for another length");
    }
  }
}

// The delay before another try: never negative, and never past its caps.
void wait(std::string_view retryAfter) {
  constexpr graph::tuning t = graph::DriveTuning;
  net::Response r;
  r.status = 503;
  r.headers.Set("Retry-After", retryAfter);
  Duration d = t.wait(&r, 3, Time::FromUnix(1'714'555'800));
  if (d < Duration::zero()) fail(kName, "negative retry delay");
  if (d > std::max(t.maxRetryAfter, t.maxBackoff + t.backoff)) fail(kName, "retry delay past its cap");
}

}  // namespace

// Line 1: what to do (0 an item, 1 a range read, 2 a retry delay) and, for
// a range read, offset, length, file size and status; line 2
// Content-Range, line 3 Content-Length or Retry-After; the rest the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const auto head = fuzz::Input::numbers(in.line());
  const std::string range(in.line());
  const std::string third(in.line());
  switch (fuzz::at(head, 0, 0) % 3) {
    case 0:
      item(in.rest());
      break;
    case 1: {
      const int64_t total = fuzz::at(head, 3, 100) % 1'000'000;
      const int64_t o = fuzz::at(head, 1, 0) % (total + 1);
      const int64_t n = fuzz::at(head, 2, 10) % (total - o + 1);
      net::Response r = answer(static_cast<int>(fuzz::at(head, 4, 206) % 1000), in.rest());
      if (!range.empty()) r.headers.Set("Content-Range", range);
      if (!third.empty()) r.headers.Set("Content-Length", third);
      rangeRead(o, n, total, std::move(r));
      break;
    }
    case 2:
      wait(third);
      break;
  }
  return 0;
}
