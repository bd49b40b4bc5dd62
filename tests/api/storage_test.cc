// The direct storage uploads over real HTTP: what goes out, what comes
// back, and the inputs refused before anything is sent.
#include "client_fixture.h"
#include "support/matchers.h"

namespace zelvo::api {
namespace {

using namespace std::chrono_literals;
using namespace testcases;
using zelvo::testing::IsErr;

TEST_F(ClientTest, PutBlockSendsTheSealedChunkToTheTemplate) {
  // Index 42 is padded to "00000042", which is MDAwMDAwNDI= in base64, and its '=' is escaped as
  // %3D for the query. The escaped slash in `sig` must arrive as it was, neither decoded nor
  // escaped again.
  const std::string tmpl = svc_.Origin() + "/store/blob?comp=block&blockid={blockId}&sig=a%2Fb";
  const std::string target = "/store/blob?comp=block&blockid=MDAwMDAwNDI%3D&sig=a%2Fb";
  const std::string sealed(4'194'320, 's');
  // Any body is ignored: a 200 with 200'000 bytes is still a success, and the error named in the
  // 403 body gives way to "upload_failed". Only the status and Retry-After are taken from a
  // failure.
  struct Case {
    Answer answer;
    std::optional<Error> err;
  } cases[] = {
      {{201}, std::nullopt},
      {{200, std::string(200000, 'x')}, std::nullopt},
      {{403, R"({"error":"ignored"})", {{"Retry-After", "7"}}}, Error{403, "upload_failed", {}, 7s}},
      {{503}, Error{503, "upload_failed"}},
  };
  for (const auto& c : cases) {
    svc_.Forget();
    svc_.Set("PUT " + target, c.answer);
    Err e = c_->PutBlock(Background(), tmpl, 42, bytes(sealed));
    if (c.err) {
      EXPECT_EQ(errorOf(e), *c.err);
    } else {
      EXPECT_OK(e);
    }
    auto seen = svc_.Requests();
    // Exactly one request, for the 503 as well: PutBlock doesn't retry by itself.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, target);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of 4 MB.
    EXPECT_TRUE(seen[0].body == sealed);
    EXPECT_EQ(seen[0].Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(seen[0].Header("Authorization"), "<none>");
    EXPECT_EQ(seen[0].Header("User-Agent"), "Zelvo-Desktop/test");
  }
}

TEST_F(ClientTest, PutBlockRefusesBadInputWithoutSending) {
  const std::string tmpl = svc_.Origin() + "/store/{blockId}";
  // Answers for indexes 99'999'999 and 0, the two that are really sent.
  svc_.Set("PUT /store/OTk5OTk5OTk%3D", {201});
  svc_.Set("PUT /store/MDAwMDAwMDA%3D", {201});
  // The limits and one byte beyond each: a sealed chunk holds at least its 16-byte tag and at most
  // 4'194'304 + 16 bytes.
  const std::string min(16, 's'), max(4'194'320, 's'), small(15, 's'), big(4'194'321, 's');
  // `sealed` is a pointer, so the table doesn't copy the 4 MB strings. Index 100'000'000 fails
  // because it needs nine digits, and a template must hold {blockId} exactly once.
  struct Case {
    std::string tmpl;
    int64_t index;
    const std::string* sealed;
    bool sent;
  } cases[] = {
      {tmpl, 99'999'999, &min, true},
      {tmpl, 0, &max, true},
      {tmpl, 100'000'000, &min, false},
      {tmpl, -1, &min, false},
      {tmpl, 0, &small, false},
      {tmpl, 0, &big, false},
      {svc_.Origin() + "/store/{blockId}/{blockId}", 0, &min, false},
      {svc_.Origin() + "/store/blockId", 0, &min, false},
  };
  for (const auto& c : cases) {
    svc_.Forget();
    Err e = c_->PutBlock(Background(), c.tmpl, c.index, bytes(*c.sealed));
    EXPECT_EQ(svc_.Requests().size(), c.sent ? 1u : 0u) << c.tmpl << " " << c.index << " " << c.sealed->size();
    if (c.sent) {
      EXPECT_OK(e);
    } else {
      EXPECT_EQ(errorOf(e), (Error{0, "upload_failed"}));
    }
  }
}

TEST_F(ClientTest, PutPartSendsTheChunksBackToBack) {
  const std::string a(16, 'a'), b(100, 'b'), c(4'194'320, 'c');
  svc_.Set("PUT /store/part?p=1", {201});
  std::vector<std::span<const uint8_t>> chunks = {bytes(a), bytes(b), bytes(c)};
  Err e = c_->PutPart(Background(), svc_.Origin() + "/store/part?p=1", chunks);
  EXPECT_OK(e);
  auto seen = svc_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The body is the plain concatenation with no framing, 16 + 100 + 4'194'320 = 4'194'436 bytes,
  // and Content-Length must match it.
  EXPECT_TRUE(seen[0].body == a + b + c);
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(a.size() + b.size() + c.size()));
  EXPECT_EQ(seen[0].Header("Content-Type"), "<none>");
  EXPECT_EQ(seen[0].Header("Authorization"), "<none>");

  svc_.Set("PUT /store/part?p=1", {404, "", {{"Retry-After", "2"}}});
  EXPECT_EQ(errorOf(c_->PutPart(Background(), svc_.Origin() + "/store/part?p=1", chunks)),
            (Error{404, "upload_failed", {}, 2s}));

  svc_.Forget();
  const std::string small(15, 's'), big(4'194'321, 's');
  // No chunks, nine chunks, a chunk too short for its tag, and a chunk one byte too long.
  std::vector<std::vector<std::span<const uint8_t>>> refused = {
      {},
      std::vector<std::span<const uint8_t>>(9, bytes(a)),
      {bytes(a), bytes(small)},
      {bytes(big)},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(errorOf(c_->PutPart(Background(), svc_.Origin() + "/store/part?p=1", r)), (Error{0, "upload_failed"}))
        << r.size();
  }
  // Eight chunks of valid size, so the URL's fragment is the reason for the refusal.
  std::vector<std::span<const uint8_t>> eight(8, bytes(a));
  EXPECT_EQ(errorOf(c_->PutPart(Background(), svc_.Origin() + "/store/part#f", eight)), (Error{0, "upload_failed"}));
  EXPECT_TRUE(svc_.Requests().empty());
}

TEST_F(ClientTest, StorageWithoutAnAnswerIsAnUploadFailure) {
  net::TestServer gone;
  ASSERT_TRUE(gone.Start());
  std::string tmpl = gone.Origin() + "/{blockId}";
  // Stopping the server after reading its origin leaves an address where nothing is listening, so
  // the connection itself fails.
  gone.Stop();
  Err e = c_->PutBlock(Background(), tmpl, 0, bytes(std::string(16, 's')));
  EXPECT_EQ(errorOf(e), (Error{0, "upload_failed"}));
  // Refused input gives the same {0, "upload_failed"}; the transport error kept in the chain tells
  // a network failure apart.
  EXPECT_THAT(e, IsErr(net::ErrTransport));
}

}  // namespace
}  // namespace zelvo::api
