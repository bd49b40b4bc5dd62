// The SharePoint drive reader against the stand-in: items, the refused
// token, retries and the slot bound of metadata requests, and range reads
// with every way an answer can show that the file changed.
#include <atomic>
#include <thread>

#include "fixture.h"
#include "graph/drive.h"
#include "support/matchers.h"

namespace zelvo::graph {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::IsErr;

const std::string kDrive = "b!Xy-_9";
const std::string kItem = "01ABCDEF";
const std::string kContent = "0123456789";

// A stand-in of its own with bob and the item, and a drive over it: each
// case of a table starts afresh. `origins`: download hosts beyond the usual.
struct OwnStandin {
  // The token function reads `tok` through `this`, so the object has to stay where it was built.
  explicit OwnStandin(const std::vector<std::string>& origins = {})
      : drive(NewDrive([this](const Context&) -> Result<std::string> { return tok; }, s.Transport(origins),
                       kQuickDrive)) {
    s.PutItem(kDrive, kItem, {.name = "a.bin", .content = kContent, .cTag = "C"});
  }
  // The item, read once (the first bytes into `buf`) so that the drive
  // caches its download address.
  Result<Item> cachedItem(std::span<uint8_t> buf) {
    auto it = drive->Item(Background(), kDrive, kItem);
    if (!it) return it;
    if (Err err = drive->ReadAt(Background(), kDrive, kItem, *it, buf, 0)) return Fail(err);
    return it;
  }

  // The order of these members matters: `tok` comes from `s`, and `drive` uses both, so it must be
  // built last. The tests also unpack them by position as [s, tok, d].
  standin::GraphStandin s;
  std::string tok = s.AddUser("bob");
  std::shared_ptr<Drive> drive;
};

class DriveTest : public StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    sp.PutItem(kDrive, kItem, {.name = "a.bin", .content = kContent, .cTag = "\"c:{A1},1\""});
  }

  // The item as it was offered.
  Item offered() {
    // This request carries $select, so lookups() does not count it. After a failure the test goes
    // on with an empty Item.
    auto it = drive->Item(bg, kDrive, kItem);
    EXPECT_OK(it);
    return it ? *it : Item{};
  }
  Err read(const Item& e, int64_t offset, size_t n, std::string* out = nullptr) {
    // The buffer's size is the length of the range asked for. `out` is filled even when the read
    // fails.
    std::vector<uint8_t> buf(n);
    Err err = drive->ReadAt(bg, kDrive, kItem, e, buf, offset);
    if (out) out->assign(buf.begin(), buf.end());
    return err;
  }
  // Look-ups of a download address: item requests without $select.
  int lookups() const {
    int n = 0;
    // The comparison adds 1 for a request without $select and 0 for one with it.
    for (const auto& r : sp.Requests(Route::Item)) n += r.params.count("$select") == 0;
    return n;
  }
  // Moves only the time the drive reads; real waits between retries are not affected.
  void advance(std::chrono::seconds d) { clock += d.count(); }

  std::atomic<int64_t> clock{1741185000};
  std::shared_ptr<Drive> drive = NewDrive(tokens, hc, kQuickDrive, [this] { return Time::FromUnix(clock.load()); });
};

TEST_F(DriveTest, ItemReadsFilesFoldersAndTags) {
  // The largest value up to which a double holds every integer exactly, so a larger size could not
  // be trusted after passing through a JSON number.
  constexpr int64_t kMax = (int64_t{1} << 53) - 1;
  using D = standin::DriveItem;
  struct Case {
    const char* name;
    D item;
    std::optional<Item> want;  // nullopt: kind 5, status 200
  };
  // The last field of a file's Item is its tag, prefixed by its source: "c:" for cTag, else "e:"
  // for eTag, else "m:" with the modification time as it was sent. That is why "gisteren" still
  // gives a tag although its Time stays empty. Folders, and items that are neither file nor
  // folder, keep only their name and the folder mark.
  const Case cases[] = {
      {"cTag wins", {.name = "a.pdf", .content = "abc", .mimeType = "application/pdf", .cTag = "C", .eTag = "E",
                     .modified = "2025-02-03T04:05:06.5Z"},
       Item{"a.pdf", 3, "application/pdf", *Time::Parse("2025-02-03T04:05:06.5Z"), false, "c:C"}},
      {"eTag next", {.name = "b", .eTag = "E"}, Item{"b", 0, "application/octet-stream",
                                                   *Time::Parse("2025-01-01T10:00:00Z"), false, "e:E"}},
      {"then the time", {.name = "c", .mimeType = ""}, Item{"c", 0, "", *Time::Parse("2025-01-01T10:00:00Z"), false,
                                                            "m:2025-01-01T10:00:00Z"}},
      {"time that does not parse", {.name = "d", .modified = "gisteren"},
       Item{"d", 0, "application/octet-stream", Time(), false, "m:gisteren"}},
      {"largest size", {.name = "e", .size = kMax, .cTag = "C"},
       Item{"e", kMax, "application/octet-stream", *Time::Parse("2025-01-01T10:00:00Z"), false, "c:C"}},
      {"size past 2^53 - 1", {.name = "f", .size = kMax + 1}, std::nullopt},
      {"negative size", {.name = "g", .size = -1}, std::nullopt},
      {"file without a name", {.name = ""}, std::nullopt},
      {"folder", {.shape = D::Folder, .name = "map", .cTag = "C"}, Item{.Name = "map", .IsFolder = true}},
      {"neither file nor folder", {.shape = D::Bare, .name = "x", .cTag = "C"}, Item{.Name = "x", .IsFolder = true}},
  };
  for (const auto& c : cases) {
    // Each case replaces the item under the same id, so the drive must ask again and not reuse an
    // earlier answer.
    sp.PutItem(kDrive, "01CASE", c.item);
    auto it = drive->Item(bg, kDrive, "01CASE");
    if (c.want) {
      ASSERT_OK(it) << c.name;
      EXPECT_EQ(*it, *c.want) << c.name;
    } else {
      EXPECT_THAT(ErrOf(it), IsGraphErr(Kind::Invalid, 200)) << c.name;
    }
  }
  auto got = sp.Requests(Route::Item).back();
  EXPECT_EQ(got.path, "/v1.0/drives/" + kDrive + "/items/01CASE");
  EXPECT_EQ(got.Param("$select"), "id,name,size,file,folder,eTag,cTag,lastModifiedDateTime");
}

TEST_F(DriveTest, BadIdsAreRefusedBeforeAnyRequest) {
  // Pairs of drive id and item id, with one bad half each: empty, 129 characters, or holding a
  // slash, a space, two dots, a non-ASCII letter or a percent sign. Such characters could change
  // the path of the request.
  const std::pair<std::string, std::string> bad[] = {
      {"", kItem}, {kDrive, ""}, {std::string(129, 'a'), kItem}, {kDrive, "a/b"},
      {kDrive, "a b"}, {"b!..", kItem}, {kDrive, "caf\xc3\xa9"}, {kDrive, "01%2F"},
  };
  // Ten bytes cover the read of four at offset 0, so the bounds check has no reason to refuse it.
  Item e{.Name = "a.bin", .Size = 10, .Tag = "c:x"};
  for (const auto& [d, i] : bad) {
    EXPECT_THAT(ErrOf(drive->Item(bg, d, i)), IsErr(ErrInvalidItemID)) << d << " " << i;
    std::vector<uint8_t> buf(4);
    EXPECT_THAT(drive->ReadAt(bg, d, i, e, buf, 0), IsErr(ErrInvalidItemID)) << d << " " << i;
  }
  EXPECT_EQ(sp.Count(Route::Item), 0);
  // The longest id is fine (and unknown here).
  EXPECT_THAT(ErrOf(drive->Item(bg, kDrive, std::string(128, 'Z'))), IsGraphErr(Kind::NotFound, 404));
}

TEST_F(DriveTest, FirstRefusedTokenIsReportedAndTriedAgainAtOnce) {
  // The round with renewal must come first: it leaves a valid token behind, which the second round
  // then revokes. Without renewal the same token is sent twice and refused twice, but reported
  // once.
  for (bool renewed : {true, false}) {
    std::vector<std::string> reported;
    std::string refused = token;
    sp.Revoke(refused);
    OnRejected(*drive, [&](const std::string& t) {
      reported.push_back(t);
      if (renewed) token = sp.NewToken(user);  // what the session does: forget it, get a new one
    });
    int before = sp.Count(Route::Item);
    auto it = drive->Item(bg, kDrive, kItem);
    if (renewed) {
      ASSERT_OK(it);
      EXPECT_EQ(it->Size, 10);
    } else {
      EXPECT_THAT(ErrOf(it), IsGraphErr(Kind::TokenRefused, 401));
    }
    EXPECT_EQ(reported, std::vector<std::string>{refused}) << renewed;
    EXPECT_EQ(sp.Count(Route::Item) - before, 2) << renewed;
  }
}

TEST_F(DriveTest, MetadataRetriesAndStatuses) {
  struct Case {
    const char* name;
    Fault fault;
    Kind kind;  // None: the item comes back
    int status, requests;
  };
  // The quick tuning allows five attempts, so an endless 503 costs 5 requests, and two failures
  // followed by a success cost 3. A fault without `times` hits one request. The 4xx answers other
  // than 429 are final after a single request.
  const Case cases[] = {
      {"503 five times", {.status = 503, .times = -1}, Kind::Unavailable, 503, 5},
      {"503 twice", {.status = 503, .times = 2}, Kind::None, 0, 3},
      {"429 with Retry-After", {.status = 429, .retryAfter = "0"}, Kind::None, 0, 2},
      {"504 always", {.status = 504, .times = -1}, Kind::Unavailable, 504, 5},
      {"404", {.status = 404}, Kind::NotFound, 404, 1},
      {"410", {.status = 410}, Kind::NotFound, 410, 1},
      {"403", {.status = 403}, Kind::Denied, 403, 1},
      {"400", {.status = 400}, Kind::Invalid, 400, 1},
  };
  for (const auto& c : cases) {
    OwnStandin own;
    auto& [s, tok, d] = own;
    s.Inject(Route::Item, c.fault);
    auto it = d->Item(bg, kDrive, kItem);
    if (c.kind == Kind::None) {
      EXPECT_OK(it) << c.name;
    } else {
      EXPECT_THAT(ErrOf(it), IsGraphErr(c.kind, c.status)) << c.name;
    }
    EXPECT_EQ(s.Count(Route::Item), c.requests) << c.name;
  }
}

TEST_F(DriveTest, AtMostFourMetadataRequestsAtOnce) {
  sp.SetGate(Route::Item, true);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { ok += drive->Item(bg, kDrive, kItem).has_value(); });
  }
  // All four slots must be taken before the extra call below starts, or it could get one itself
  // and its timeout would prove nothing about waiting.
  ASSERT_TRUE(sp.AwaitInFlight(Route::Item, 4));
  // A fifth one waits for a slot, and gives up with its context.
  auto [ctx, cancel] = WithTimeout(bg, 200ms);
  EXPECT_THAT(ErrOf(drive->Item(ctx, kDrive, kItem)), IsErr(DeadlineExceeded));
  cancel();
  // Still four: neither the four waiting threads nor the call that timed out reached the server.
  EXPECT_EQ(sp.Count(Route::Item), 4);
  // Opening the gate has to come before the joins, because the held requests would otherwise keep
  // their threads waiting.
  sp.SetGate(Route::Item, false);
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(sp.MaxInFlight(Route::Item), 4);
}

TEST_F(DriveTest, ReadsRangesThroughOneCachedAddress) {
  Item e = offered();
  std::string got;
  ASSERT_OK(read(e, 3, 4, &got));
  EXPECT_EQ(got, "3456");
  ASSERT_OK(read(e, 0, 10, &got));
  EXPECT_EQ(got, kContent);
  ASSERT_OK(read(e, 9, 1, &got));
  EXPECT_EQ(got, "9");
  EXPECT_EQ(lookups(), 1);
  auto downloads = sp.Requests(Route::Download);
  ASSERT_EQ(downloads.size(), 3u);
  // Range ends are inclusive: offset 3 and 4 bytes give 3 + 4 - 1 = 6.
  EXPECT_EQ(downloads[0].range, "bytes=3-6");
  EXPECT_EQ(downloads[1].range, "bytes=0-9");
  // The bearer token must not go along to the download host.
  EXPECT_EQ(downloads[0].authorization, "");
}

TEST_F(DriveTest, OutOfBoundsFailsBeforeAnyRequest) {
  Item e = offered();
  EXPECT_THAT(read(e, -1, 2), IsErr(ErrChanged));
  // 8 + 3 = 11 lies past the 10 bytes of the entry. Below, 10 + 0 ends exactly at the end and
  // succeeds without a request, as there is nothing to fetch.
  EXPECT_THAT(read(e, 8, 3), IsErr(ErrChanged));
  EXPECT_THAT(read(e, 0, 11), IsErr(ErrChanged));
  EXPECT_OK(read(e, 10, 0));
  EXPECT_EQ(lookups(), 0);
  EXPECT_EQ(sp.Count(Route::Download), 0);
}

TEST_F(DriveTest, A200IsAcceptedOnlyForTheWholeFile) {
  sp.SetIgnoreRange(true);
  Item e = offered();
  std::string got;
  ASSERT_OK(read(e, 0, 10, &got));
  EXPECT_EQ(got, kContent);
  EXPECT_THAT(read(e, 0, 4), IsErr(ErrRangeIgnored));
  // This range reaches the end of the file but does not start at 0, so the 200 body would put the
  // wrong bytes in the buffer.
  EXPECT_THAT(read(e, 6, 4), IsErr(ErrRangeIgnored));
}

TEST_F(DriveTest, PartialAnswersMustAgreeWithTheRange) {
  Item e = offered();
  struct Case {
    std::string contentRange;  // empty: none
    std::string body;
    bool ok;
  };
  // The range asked for is bytes 0-3 of 10. A missing, unrecognised or open total passes if the
  // length is right. A different start, end or total fails even though four bytes arrived.
  const Case cases[] = {
      {"bytes 0-3/10", "0123", true},
      {"bytes 0-3/*", "0123", true},
      {"", "0123", true},
      {"bytes 0-3", "0123", true},  // not recognised: the lengths decide
      {"bytes 1-4/10", "1234", false},
      {"bytes 0-2/10", "0123", false},
      {"bytes 0-3/11", "0123", false},
      {"bytes 0-4/10", "0123", false},
      {"", "012", false},    // Content-Length 3 for 4 bytes asked
      {"", "01234", false},  // Content-Length 5
  };
  for (const auto& c : cases) {
    // The case is copied into the hook: the stand-in's thread may still be
    // answering when this loop has moved on.
    sp.SetHook(Route::Download, [c](const httplib::Request&, httplib::Response& res) {
      res.status = 206;
      if (!c.contentRange.empty()) res.set_header("Content-Range", c.contentRange);
      res.set_content(c.body, "application/octet-stream");
      return true;
    });
    std::string got;
    Err err = read(e, 0, 4, &got);
    if (c.ok) {
      EXPECT_OK(err) << c.contentRange;
      EXPECT_EQ(got, "0123");
    } else {
      EXPECT_THAT(err, IsErr(ErrChanged)) << c.contentRange << " " << c.body;
    }
  }
}

TEST_F(DriveTest, RefusedAddressIsLookedUpAgainOnce) {
  struct Case {
    const char* name;
    std::function<void(standin::GraphStandin&)> refuse;
    Kind kind;  // None: read after the second look-up
    int status;
  };
  // A 401, 403 or 404 from the download host may only mean that the cached address has expired, so
  // one new address is tried before the refusal is believed.
  const Case cases[] = {
      {"one 404", [](auto& s) { s.Inject(Route::Download, {.status = 404}); }, Kind::None, 0},
      {"one 403", [](auto& s) { s.Inject(Route::Download, {.status = 403}); }, Kind::None, 0},
      {"expired address (401)", [](auto& s) { s.ExpireDownloads(); }, Kind::None, 0},
      {"two 404", [](auto& s) { s.Inject(Route::Download, {.status = 404, .times = 2}); }, Kind::NotFound, 404},
  };
  for (const auto& c : cases) {
    OwnStandin own;
    auto& [s, tok, d] = own;
    std::vector<uint8_t> buf(4);
    auto e = own.cachedItem(buf);
    ASSERT_OK(e) << c.name;
    c.refuse(s);
    // Offset 4 is used because the first read left "0123" in the buffer; leftovers cannot pass for
    // "4567".
    Err err = d->ReadAt(bg, kDrive, kItem, *e, buf, 4);
    if (c.kind == Kind::None) {
      EXPECT_OK(err) << c.name;
      EXPECT_EQ(std::string(buf.begin(), buf.end()), "4567") << c.name;
    } else {
      EXPECT_THAT(err, IsGraphErr(c.kind, c.status)) << c.name;
    }
    EXPECT_EQ(s.Count(Route::Item), 3) << c.name;  // the item, the first look-up, one more
    // The first read, the refused one and one more with the new address. With two 404s the last of
    // these is refused as well, and no third address is asked for.
    EXPECT_EQ(s.Count(Route::Download), 3) << c.name;
  }
}

TEST_F(DriveTest, LookupSeesAChangedOrMovedFile) {
  struct Case {
    const char* name;
    std::function<void(standin::GraphStandin&)> change;
    Err want;          // a fixed error, or
    Kind kind;         // a graph error
    int status;
  };
  // The replacement for "new tag" is also ten bytes long, so only the tag gives it away. The cases
  // with status 200 got a good answer whose content cannot be used: a folder, or an address
  // outside the allowed hosts or scheme.
  const Case cases[] = {
      {"grew a byte", [](auto& s) { s.SetContent(kDrive, kItem, kContent + "!"); }, ErrChanged},
      {"new tag", [](auto& s) { s.SetContent(kDrive, kItem, "abcdefghij", "C2"); }, ErrChanged},
      {"now a folder", [](auto& s) { s.PutItem(kDrive, kItem, {.shape = standin::DriveItem::Folder, .name = "a"}); },
       {}, Kind::NotFound, 200},
      {"gone", [](auto& s) { s.Inject(Route::Item, {.status = 404}); }, {}, Kind::NotFound, 404},
      {"address on a foreign host", [](auto& s) { s.SetDownloadOrigin("https://evil.example"); }, {}, Kind::Invalid,
       200},
      {"address over http", [](auto& s) { s.SetDownloadOrigin("http://zelvo-my.sharepoint.com"); }, {},
       Kind::Invalid, 200},
  };
  for (const auto& c : cases) {
    OwnStandin own({"https://evil.example", "http://zelvo-my.sharepoint.com"});
    auto& [s, tok, d] = own;
    auto e = d->Item(bg, kDrive, kItem);
    ASSERT_OK(e);
    // The change falls between Item and the first ReadAt. No address is cached yet, so the look-up
    // itself must notice it.
    c.change(s);
    std::vector<uint8_t> buf(4);
    Err err = d->ReadAt(bg, kDrive, kItem, *e, buf, 0);
    // An empty `want` marks the cases that expect a graph error instead.
    if (c.want) {
      EXPECT_THAT(err, IsErr(c.want)) << c.name;
    } else {
      EXPECT_THAT(err, IsGraphErr(c.kind, c.status)) << c.name;
    }
    EXPECT_EQ(s.Count(Route::Download), 0) << c.name;
  }
}

TEST_F(DriveTest, FileThatGrewUnderACachedAddressFailsAsChanged) {
  struct Case {
    const char* name;
    bool ignoreRange, chunked;
    int64_t offset;
    size_t n;
  };
  // With a cached address no look-up compares size or tag, so the download answer has to reveal
  // the 11th byte. The first case shows it in the total of Content-Range and the second in
  // Content-Length. The chunked answer states no length, so the drive must notice that more than
  // ten bytes arrive.
  const Case cases[] = {
      {"206 with the new total", false, false, 0, 4},
      {"whole-file 200 with the new length", true, false, 0, 10},
      {"whole-file 200 with one byte more", true, true, 0, 10},
  };
  for (const auto& c : cases) {
    OwnStandin own;
    auto& [s, tok, d] = own;
    s.SetIgnoreRange(c.ignoreRange);
    s.SetChunked(c.chunked);
    auto e = d->Item(bg, kDrive, kItem);
    ASSERT_OK(e);
    std::vector<uint8_t> buf(c.n);
    // Succeeds while the file is unchanged and leaves the address cached for the second read.
    ASSERT_OK(d->ReadAt(bg, kDrive, kItem, *e, buf, c.offset)) << c.name;
    s.SetContent(kDrive, kItem, kContent + "!");  // same tag: only the bytes tell
    EXPECT_THAT(d->ReadAt(bg, kDrive, kItem, *e, buf, c.offset), IsErr(ErrChanged)) << c.name;
  }
}

TEST_F(DriveTest, DownloadRetriesAndStatuses) {
  struct Case {
    const char* name;
    Fault fault;
    std::function<Err()> want;  // no error when it returns none
    int downloads;
  };
  auto none = [] { return Err(); };
  // The downloads include the one made by cachedItem: one 503 gives 1 + 1 + 1 = 3 and an endless
  // 503 gives 1 + 5 = 6. A 416 says the range no longer lies in the file, hence ErrChanged and no
  // retry.
  const Case cases[] = {
      {"503 once", {.status = 503}, none, 3},
      {"429 with Retry-After", {.status = 429, .retryAfter = "0"}, none, 3},
      {"503 five times", {.status = 503, .times = -1}, [] { return MakeError(Kind::Unavailable, 503); }, 6},
      {"416", {.status = 416}, [] { return ErrChanged; }, 2},
      {"400", {.status = 400}, [] { return MakeError(Kind::Invalid, 400); }, 2},
  };
  for (const auto& c : cases) {
    OwnStandin own;
    auto& [s, tok, d] = own;
    std::vector<uint8_t> buf(4);
    auto e = own.cachedItem(buf);
    ASSERT_OK(e);
    s.Inject(Route::Download, c.fault);
    Err err = d->ReadAt(bg, kDrive, kItem, *e, buf, 2);
    // Three outcomes: no error, a graph error compared by kind and status, or a fixed error such
    // as ErrChanged.
    Err want = c.want();
    if (!want) {
      EXPECT_OK(err) << c.name;
      EXPECT_EQ(std::string(buf.begin(), buf.end()), "2345");
    } else if (AsError(want)) {
      EXPECT_THAT(err, IsGraphErr(AsError(want)->Kind, AsError(want)->Status)) << c.name;
    } else {
      EXPECT_THAT(err, IsErr(want)) << c.name;
    }
    EXPECT_EQ(s.Count(Route::Download), c.downloads) << c.name;
    EXPECT_EQ(s.Count(Route::Item), 2) << c.name;  // retries reuse the cached address
  }
}

TEST_F(DriveTest, ShortBodiesAreRetriedThenKind1) {
  Item e = offered();
  sp.SetHook(Route::Download, [](const httplib::Request&, httplib::Response& res) {
    res.status = 206;
    // Two bytes instead of four, sent in chunks and so without a Content-Length. Unlike the short
    // answers that declare their length, which fail as changed, this one looks like a broken
    // transfer and is tried five times.
    res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
      sink.write("01", 2);
      sink.done();
      return true;
    });
    return true;
  });
  EXPECT_THAT(read(e, 0, 4), IsGraphErr(Kind::Unavailable, 206));
  EXPECT_EQ(sp.Count(Route::Download), 5);
}

TEST_F(DriveTest, AddressesAreUsedForLessThan45Minutes) {
  Item e = offered();
  ASSERT_OK(read(e, 0, 2));
  advance(44min);
  ASSERT_OK(read(e, 0, 2));
  EXPECT_EQ(lookups(), 1);
  // The age is now exactly 45 minutes, which is already too old. It counts from the look-up: had
  // the read at 44 minutes renewed it, the address would be one minute old and still in use.
  advance(1min);
  ASSERT_OK(read(e, 0, 2));
  EXPECT_EQ(lookups(), 2);
}

}  // namespace
}  // namespace zelvo::graph
