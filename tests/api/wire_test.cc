/*
 * Checks the text conversions between client and service: server addresses, version tags, retry
 * delays, block ids, path segments and error codes. Most tests run a table of inputs and exact
 * results through a function, so nothing is sent and the tests don't depend on each other.
 * Functions that need the time take it as an argument, which keeps the results independent of the
 * clock. Bad input shows up differently: Origin returns an error, parseETag gives nullopt and
 * retryAfter gives zero.
 */
#include "api/wire.h"

#include <gtest/gtest.h>

#include "api/error.h"
#include "support/matchers.h"

namespace zelvo::api {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::IsErr;

// Surrounding white space and one trailing slash are dropped, and scheme and host become lower
// case. A port and the brackets of an IPv6 address stay.
TEST(Origin, Normalises) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://zelvo.example", "https://zelvo.example"},
      {"  https://Zelvo.EXAMPLE/ \n", "https://zelvo.example"},
      {"HTTPS://zelvo.example/", "https://zelvo.example"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const auto& c : cases) {
    auto o = Origin(c.in);
    ASSERT_OK(o) << c.in;
    EXPECT_EQ(*o, c.want) << c.in;
  }
}

// Nothing may follow the host and port but a single slash: even an empty query ("/?") or a second
// slash is refused, as are user info and an address without "//".
TEST(Origin, Refuses) {
  for (const char* in : {"", "zelvo.example", "ftp://zelvo.example", "https://", "https:zelvo.example",
                         "https://zelvo.example/api", "https://zelvo.example//", "https://user@zelvo.example",
                         "https://u:p@zelvo.example", "https://zelvo.example?x=1", "https://zelvo.example/?",
                         "https://zelvo.example#top", "mailto:a@zelvo.example"}) {
    EXPECT_THAT(ErrOf(Origin(in)), IsErr(ErrBadAddress)) << in;
  }
}

// The quotes are required, the weak prefix must be a capital W/, and between the quotes only
// digits may stand. The limit is 18 digits, which always fit an int64_t; 19 could overflow, so
// they are refused even where the value would fit.
TEST(ParseETag, Forms) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"\"7\"", 7},
      {"W/\"7\"", 7},
      {"W/\"12\"", 12},
      {"\"000000000000000042\"", 42},
      {"\"999999999999999999\"", 999999999999999999},
      {"7", std::nullopt},
      {"\"7a\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"1234567890123456789\"", std::nullopt},  // 19 digits
      {"w/\"7\"", std::nullopt},
      {"W/7", std::nullopt},
      {"\"-7\"", std::nullopt},
      {"\"7\" ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseETag(c.in), c.want) << c.in;
}

TEST(RetryAfter, SecondsAndHTTPDates) {
  // 1994-11-06T08:49:07Z, 30 s before the date in the examples.
  const Time now = Time::FromUnix(784111747);
  // Plain seconds are digits with optional spaces around them, up to 999999. The limit is on the
  // value, not the length: "0000005" has seven digits and gives 5 s. Dates give their distance
  // from `now`, so 08:49:37 less 08:49:07 is 30 s. Zero stands for "no wait" as well as for
  // unreadable input, so callers can't tell these apart.
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"120", 120s},
      {" 120 ", 120s},
      {"0", 0s},
      {"999999", 999999s},
      {"0000005", 5s},
      {"-5", 0s},
      {"1000000", 0s},
      {"+5", 0s},
      {"1.5", 0s},
      {"", 0s},
      {"soon", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 30s},   // IMF-fixdate
      {"sun, 06 nov 1994 08:49:37 GMT", 0s},    // the names are case-sensitive
      {"Sunday, 06-Nov-94 08:49:37 GMT", 30s},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", 30s},        // asctime
      {"Sun Nov 06 08:49:37 1994", 30s},
      {"Sun, 06 Nov 1994 08:48:37 GMT", 0s},    // past
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0s},
      {"Sun, 6 Nov 1994 08:49:37 GMT", 0s},
      {"Sun, 31 Nov 1994 08:49:37 GMT", 0s},    // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", 0s},
      {"Mon, 01 Jan 0001 00:00:00 GMT", 0s},    // far past: now
      {"Fri, 31 Dec 9999 23:59:59 GMT", Duration::max()},  // far future: the longest, for callers to cap
  };
  for (const auto& c : cases) EXPECT_EQ(retryAfter(c.in, now), c.want) << c.in;
}

// Only the RFC 850 form has a two-digit year, so the century must be worked out from `now`. The
// weekdays in these dates are right for the years meant: 2024, 2073 and 1975.
TEST(RetryAfter, TwoDigitYearsAreNeverFarAhead) {
  const Time now = Time::FromUnix(1704067200);  // 2024-01-01T00:00:00Z
  EXPECT_EQ(retryAfter("Monday, 01-Jan-24 00:01:00 GMT", now), 60s);
  // 2073 would be 49 years ahead; 2075 more than 50, so it is 1975 and past.
  EXPECT_GT(retryAfter("Sunday, 01-Jan-73 00:00:00 GMT", now), 0s);
  // Read as 2075 this would be a wait of 51 years; as 1975 it is past and gives zero.
  EXPECT_EQ(retryAfter("Wednesday, 01-Jan-75 00:00:00 GMT", now), 0s);
}

// The index is padded with zeros to eight digits before encoding: 7 becomes "00000007". Eight
// bytes always encode to twelve characters with one '=' at the end, so ids have the same length.
// 99999999 is the largest index that fits.
TEST(BlockID, EightDigitsInBase64) {
  EXPECT_EQ(BlockID(0), "MDAwMDAwMDA=");
  EXPECT_EQ(BlockID(42), "MDAwMDAwNDI=");
  EXPECT_EQ(BlockID(99999999), "OTk5OTk5OTk=");
  for (int64_t i : {0, 7, 12345678, 99999999}) {
    EXPECT_EQ(BlockID(i).size(), 12u);
    EXPECT_EQ(BlockID(i).back(), '=');
  }
}

TEST(Seg, EscapesAPathSegment) {
  EXPECT_EQ(seg("0c6f1f1e-4d3b-4a59-9b1e-2f0b7c1d9e00"), "0c6f1f1e-4d3b-4a59-9b1e-2f0b7c1d9e00");
  // The slash, '?' and '#' are escaped, so an id can't add a path segment or start a query or
  // fragment. The dots stay, but "..%2F" is no longer a parent step. A space becomes %20, not '+'.
  EXPECT_EQ(seg("../a b/?#"), "..%2Fa%20b%2F%3F%23");
}

TEST(Error, TransientAndText) {
  // Status 0 is an error without any HTTP answer. Besides the 5xx codes, only 408 and 429 among
  // the listed 4xx codes are worth another try.
  for (int s : {0, 408, 429, 500, 503, 599}) EXPECT_TRUE(Error{.Status = s}.Transient()) << s;
  for (int s : {200, 400, 401, 403, 404, 409, 412, 426}) EXPECT_FALSE(Error{.Status = s}.Transient()) << s;
  Err e = MakeError(Error{.Status = 409, .Code = "box_not_open", .Missing = {3}});
  EXPECT_EQ(e.Text(), "api: box_not_open");
  // The Error must still be found below an added context, with its Missing list intact; callers
  // rely on that to see which chunks to send.
  ASSERT_NE(AsError(Wrap("pakket delen", e)), nullptr);
  EXPECT_EQ(AsError(Wrap("pakket delen", e))->Missing, std::vector<int64_t>{3});
}

// The codes the client acts on, each by the exact text the service sends;
// anything else, another letter case included, is Other and keeps its text.
TEST(Error, KindIsTheServiceCodeByName) {
  const std::pair<ServiceCode, const char*> named[] = {
      {ServiceCode::NotFound, "not_found"},
      {ServiceCode::RateLimited, "rate_limited"},
      {ServiceCode::BoxNotOpen, "box_not_open"},
      {ServiceCode::NotReady, "not_ready"},
      {ServiceCode::NotShared, "not_shared"},
      {ServiceCode::RecipientsChanged, "recipients_changed"},
      {ServiceCode::VersionConflict, "version_conflict"},
      {ServiceCode::TenantBlocked, "tenant_blocked"},
      {ServiceCode::TenantNotAdmitted, "tenant_not_admitted"},
      {ServiceCode::VolumeExceeded, "volume_exceeded"},
      {ServiceCode::RegionRequired, "region_required"},
      {ServiceCode::ClientOutdated, "client_outdated"},
      {ServiceCode::LimitExceeded, "limit_exceeded"},
      {ServiceCode::Incomplete, "incomplete"},
      {ServiceCode::SizeMismatch, "size_mismatch"},
      {ServiceCode::FileConflict, "file_conflict"},
      {ServiceCode::UploadClosed, "upload_closed"},
      {ServiceCode::InvalidParts, "invalid_parts"},
      {ServiceCode::InvalidUploadMode, "invalid_upload_mode"},
  };
  for (const auto& [kind, code] : named) {
    SCOPED_TRACE(code);
    EXPECT_EQ(ServiceCodeName(kind), code);
    // The status is 409 for every code, so Kind() can't be going by the status.
    EXPECT_EQ((Error{.Status = 409, .Code = code}.Kind()), kind);
  }
  // Codes such as "upload_failed", which the client sets itself, are Other as well. Text() still
  // shows the code, and an empty one gives just "api: ".
  for (const char* code : {"", "Incomplete", "invalid_json", "http_404", "network", "upload_failed", "bad_response"}) {
    SCOPED_TRACE(code);
    const Error e{.Status = 409, .Code = code};
    EXPECT_EQ(e.Kind(), ServiceCode::Other);
    EXPECT_EQ(MakeError(e).Text(), std::string("api: ") + code);
  }
  EXPECT_EQ(ServiceCodeName(ServiceCode::Other), "");
}

}  // namespace
}  // namespace zelvo::api
