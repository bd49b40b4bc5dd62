// Uploads in parts mode straight into an S3 store (the Ceph gateway on
// loopback) through the development service's S3 backend: an expired
// presigned URL is renewed, an interrupted upload resumes from the parts
// the store holds, a service killed between the parts and the completion
// loses nothing, the service refuses what S3 would, and the recipient's
// chunks are read from the store.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/random.h"
#include "devserver/util.h"
#include "jobs_support.h"
#include "net/curl_transport.h"
#include "support/matchers.h"
#include "support/s3_store.h"

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using testing::DevServer;
using testing::jobGoneOf;
using testing::EventRecorder;
using zelvo::testing::S3Store;
using zelvo::testing::TempDir;

constexpr int64_t C = kistcrypto::ChunkSize;

// Sees the client's requests: every part put to the store (by S3 part
// number, with the statuses it got) and, through `before`, lets a test
// hold or act on a request before it goes out.
class Watch {
 public:
  using Before = std::function<Err(const Context&, const net::Request&, int part)>;  // part 0: not a part put

  std::shared_ptr<net::Transport> Transport(const std::string& storeOrigin) {
    return net::Intercept(net::NewCurlTransport(),
                          [this, storeOrigin](const Context& ctx, const net::Request& req,
                                              net::Transport& inner) -> Result<net::Response> {
                            int part = 0;
                            if (req.method == "PUT" && req.url.rfind(storeOrigin + "/", 0) == 0) {
                              auto n = devserver::QueryParam(req.url.substr(req.url.find('?')), "partNumber");
                              part = n ? std::stoi(*n) : -1;
                            }
                            Before b;
                            {
                              std::lock_guard lk(mu_);
                              b = before_;
                            }
                            if (b) {
                              if (Err e = b(ctx, req, part)) return Fail(e);
                            }
                            auto resp = inner.RoundTrip(ctx, req);
                            if (part != 0) {
                              std::lock_guard lk(mu_);
                              puts_[part].push_back(resp ? resp->status : 0);
                              cv_.notify_all();
                            }
                            return resp;
                          });
  }

  void SetBefore(Before b) {
    std::lock_guard lk(mu_);
    before_ = std::move(b);
  }
  std::map<int, std::vector<int>> Puts() {
    std::lock_guard lk(mu_);
    return puts_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    puts_.clear();
  }
  // Waits (bounded) until `n` part puts got 200.
  bool WaitStored(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 2min, [&] {
      size_t ok = 0;
      for (const auto& [p, st] : puts_) ok += std::count(st.begin(), st.end(), 200) > 0;
      return ok >= n;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Before before_;                            // guarded by mu_
  std::map<int, std::vector<int>> puts_;     // guarded by mu_
};

std::vector<int> storedParts(const std::map<int, std::vector<int>>& puts) {
  std::vector<int> out;
  for (const auto& [p, st] : puts) {
    if (std::count(st.begin(), st.end(), 200)) out.push_back(p);
  }
  return out;
}

class S3Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s3 = S3Store::Shared();
    ASSERT_TRUE(s3.Ready()) << s3.Error();
  }

  std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"--mode", "parts", "--blocks-per-part", "2"};
    a.insert(a.end(), extra.begin(), extra.end());
    for (auto& x : S3Store::Shared().DevServerArgs()) a.push_back(x);
    return a;
  }

  Options options(const std::string& dir, const DevServer& srv, std::shared_ptr<secret::Store> secrets) {
    Options o = testing::devOptions(dir, srv, std::move(secrets));
    o.HTTP = watch_.Transport(S3Store::Shared().Endpoint());
    return o;
  }

  // Offers `path` into a new box and gives the box and the file's id.
  void upload(Engine& e, const std::string& path, std::string& box, std::string& fileID) {
    box = testing::newBox(e, "");
    ASSERT_FALSE(box.empty());
    auto job = testing::acceptOne(e, path, box);
    ASSERT_TRUE(job);
    fileID = job->ID;
  }

  // Shares the box and checks the object in the store against `plain`
  // sealed with the link's key.
  void expectObject(Engine& e, const DevServer& srv, const std::string& box, const std::string& fileID,
                    const std::string& plain) {
    ASSERT_OK(e.Share(Background(), box));
    auto link = e.ShareLink(Background(), box);
    ASSERT_OK(link);
    auto key = kistcrypto::DecodeKey(link->substr(link->find("#k=") + 3));
    ASSERT_OK(key);
    const std::string want = testing::sealed(*key, fileID, plain);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(S3Store::Shared().Object(box, fileID) == want);
    EXPECT_EQ(S3Store::Shared().Uploads(box, fileID).find("<Upload>"), std::string::npos) << "an upload is left open";
    sealedWant_ = want;
    (void)srv;
  }

  Watch watch_;
  std::string sealedWant_;
};

// The ticket expiry is short (10 s). The first part put is held until its
// presigned URL has expired, so the store refuses it; the client asks for
// a new URL and the part, and the file, still arrive.
TEST_F(S3Upload, ExpiredPresignedURLIsRenewed) {
  DevServer srv(args({"--ticket-ttl", "10"}));
  ASSERT_TRUE(srv.Start());
  TempDir dir, files;
  const std::string path = files.path() + "/twee-delen.bin", plain = testing::contents(3 * C + 5, 4);
  testing::writeFile(path, plain);

  std::atomic<bool> held{false};
  std::atomic<int> heldPart{0};
  watch_.SetBefore([&](const Context& ctx, const net::Request& req, int part) -> Err {
    if (part <= 0 || held.exchange(true)) return {};
    heldPart = part;
    const std::string q = req.url.substr(req.url.find('?'));
    auto date = devserver::QueryParam(q, "X-Amz-Date");
    auto expires = devserver::QueryParam(q, "X-Amz-Expires");
    if (!date || !expires || date->size() != 16) return Err::New("no presigned URL: " + req.url.substr(0, 60));
    std::string iso = date->substr(0, 4) + "-" + date->substr(4, 2) + "-" + date->substr(6, 2) + "T" +
                      date->substr(9, 2) + ":" + date->substr(11, 2) + ":" + date->substr(13, 2) + "Z";
    auto signedAt = Time::Parse(iso);
    if (!signedAt) return signedAt.error();
    // Past the URL's last second on this machine's clock, which the store shares.
    const Time until = signedAt->Add(std::chrono::seconds(std::stoi(*expires) + 1));
    while (Time::Now() <= until) {
      if (ctx.Done()) return ctx.Error();
      std::this_thread::sleep_for(100ms);
    }
    return {};
  });

  auto secrets = secret::NewMemory();
  auto e = testing::mustEngine(options(dir.path(), srv, secrets));
  ASSERT_TRUE(e);
  EventRecorder rec(*e);
  ASSERT_OK(e->Start(Background()));
  ASSERT_OK(e->SignInDev(Background(), "anna@zelvo.test"));
  std::string box, fileID;
  ASSERT_NO_FATAL_FAILURE(upload(*e, path, box, fileID));
  ASSERT_TRUE(rec.waitFor(jobGoneOf(fileID, true)));

  auto puts = watch_.Puts();
  ASSERT_TRUE(held.load());
  const auto& first = puts[heldPart.load()];
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first.front(), 403) << "the store took an expired URL";
  EXPECT_EQ(first.back(), 200);
  EXPECT_EQ(storedParts(puts), (std::vector<int>{1, 2}));
  ASSERT_NO_FATAL_FAILURE(expectObject(*e, srv, box, fileID, plain));
  EXPECT_OK(e->Close(Background()));
}

// The first two part puts go through, every later one is held until the
// engine closes; the service restarts too. The next engine resumes: it puts
// only the parts the store did not hold.
TEST_F(S3Upload, RestartResumesFromThePartsTheStoreHolds) {
  DevServer srv(args({}));
  ASSERT_TRUE(srv.Start());
  TempDir dir, files;
  const std::string path = files.path() + "/zes-delen.bin", plain = testing::contents(12 * C - 5, 5);
  testing::writeFile(path, plain);

  std::mutex mu;
  std::condition_variable_any cv;
  int started = 0;  // guarded by mu
  watch_.SetBefore([&](const Context& ctx, const net::Request&, int part) -> Err {
    if (part <= 0) return {};
    std::unique_lock lk(mu);
    if (++started <= 2) return {};
    ctx.Wait(cv, lk, [] { return false; });  // until the close ends the request
    return ctx.Error();
  });

  auto secrets = secret::NewMemory();
  Hooks h;
  h.ConnectBackoff = 20ms;
  std::string box, fileID;
  std::vector<int> before;
  {
    auto e = testing::mustEngine(options(dir.path(), srv, secrets), h);
    ASSERT_TRUE(e);
    ASSERT_OK(e->Start(Background()));
    ASSERT_OK(e->SignInDev(Background(), "anna@zelvo.test"));
    ASSERT_NO_FATAL_FAILURE(upload(*e, path, box, fileID));
    ASSERT_TRUE(watch_.WaitStored(2));
    EXPECT_OK(e->Close(Background()));
    before = storedParts(watch_.Puts());
  }
  ASSERT_EQ(before.size(), 2u);
  // The service forgets what it knew of the upload; the store still has it.
  srv.Stop();
  ASSERT_TRUE(srv.Start());

  watch_.SetBefore(nullptr);
  watch_.Reset();
  auto e = testing::mustEngine(options(dir.path(), srv, secrets), h);
  ASSERT_TRUE(e);
  EventRecorder rec(*e);
  ASSERT_OK(e->Start(Background()));
  ASSERT_TRUE(rec.waitFor([](const core::Event& ev) {
    return ev.Type == "notice" && std::get<core::Notice>(ev.Data).Message == "1 upload hervat.";
  }));
  ASSERT_TRUE(rec.waitFor(jobGoneOf(fileID, true)));
  auto after = watch_.Puts();
  for (int p : before) EXPECT_FALSE(after.contains(p)) << "part " << p << " was sent again";
  std::vector<int> all = before;
  for (int p : storedParts(after)) all.push_back(p);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  ASSERT_NO_FATAL_FAILURE(expectObject(*e, srv, box, fileID, plain));
  EXPECT_OK(e->Close(Background()));
}

// Every part is in the store when the client asks for the completion; the
// service is killed just before that request reaches it and started again.
// The completion finds the parts in the store: none is sent twice.
TEST_F(S3Upload, KilledServiceLosesNothingBetweenPartsAndCompletion) {
  DevServer srv(args({}));
  ASSERT_TRUE(srv.Start());
  TempDir dir, files;
  const std::string path = files.path() + "/drie-delen.bin", plain = testing::contents(5 * C + 123, 6);
  testing::writeFile(path, plain);

  std::atomic<bool> killed{false};
  std::atomic<bool> restarted{false};
  watch_.SetBefore([&](const Context&, const net::Request& req, int) -> Err {
    if (req.method != "POST" || !req.url.ends_with("/complete") || killed.exchange(true)) return {};
    srv.Kill();
    restarted = srv.Start();
    return {};
  });

  auto e = testing::mustEngine(options(dir.path(), srv, secret::NewMemory()));
  ASSERT_TRUE(e);
  EventRecorder rec(*e);
  ASSERT_OK(e->Start(Background()));
  ASSERT_OK(e->SignInDev(Background(), "anna@zelvo.test"));
  std::string box, fileID;
  ASSERT_NO_FATAL_FAILURE(upload(*e, path, box, fileID));
  ASSERT_TRUE(rec.waitFor(jobGoneOf(fileID, true)));
  ASSERT_TRUE(killed.load());
  ASSERT_TRUE(restarted.load());
  auto puts = watch_.Puts();
  EXPECT_EQ(storedParts(puts), (std::vector<int>{1, 2, 3}));
  for (const auto& [p, st] : puts) EXPECT_EQ(st, std::vector<int>{200}) << "part " << p;
  ASSERT_NO_FATAL_FAILURE(expectObject(*e, srv, box, fileID, plain));

  // The recipient's chunks come from the store: the first of the first
  // part, one inside the second part, and the short last one.
  httplib::Client c(srv.Origin());
  ASSERT_EQ(c.Post("/api/v1/recipient/" + box + "/code", "", "application/json")->status, 200);
  auto code = json::Parse(c.Get("/_dev/codes/" + box)->body);
  ASSERT_OK(code);
  auto session = c.Post("/api/v1/recipient/" + box + "/session",
                        R"({"code":")" + (*code)["code"].get<std::string>() + R"("})", "application/json");
  ASSERT_EQ(session->status, 200) << session->body;
  auto token = json::Parse(session->body);
  ASSERT_OK(token);
  httplib::Headers auth = {{"Authorization", "Bearer " + (*token)["token"].get<std::string>()}};
  const int64_t sealedChunk = C + static_cast<int64_t>(kistcrypto::TagSize);
  for (int64_t i : {int64_t{0}, int64_t{3}, int64_t{5}}) {
    SCOPED_TRACE(i);
    auto chunk = c.Get("/api/v1/recipient/" + box + "/files/" + fileID + "/chunks/" + std::to_string(i), auth);
    ASSERT_TRUE(chunk);
    ASSERT_EQ(chunk->status, 200);
    EXPECT_TRUE(chunk->body == sealedWant_.substr(i * sealedChunk, sealedChunk));
  }
  EXPECT_OK(e->Close(Background()));
}

// What S3 refuses the service refuses first: a part other than the last
// that is too short is caught at completion ("size_mismatch"), and the
// store's upload is aborted, as is that of a file dropped; settings that would make such parts, or a
// mode S3 has no form for, are refused.
TEST_F(S3Upload, ServiceKeepsTheStoresRules) {
  DevServer srv(args({}));
  ASSERT_TRUE(srv.Start());
  httplib::Client c(srv.Origin());
  httplib::Headers auth = {{"Authorization", "Bearer dev:anna@zelvo.test"}};
  auto boxID = NewUUID(), fileID = NewUUID();
  ASSERT_OK(boxID);
  ASSERT_OK(fileID);
  const std::string box = *boxID, file = *fileID;
  auto b = c.Post("/api/v1/boxes", auth,
                  R"({"id":")" + box + R"(","recipientEmail":"bob@example.nl","expiresAt":")" +
                      Time::Now().Add(72h).UTC().Format() + R"("})",
                  "application/json");
  ASSERT_EQ(b->status, 201) << b->body;
  const int64_t sealedChunk = C + static_cast<int64_t>(kistcrypto::TagSize);
  // Three chunks: part 1 holds two (8 MiB and more), part 2 the last.
  auto t = c.Post("/api/v1/boxes/" + box + "/files", auth,
                  R"({"fileId":")" + file + R"(","chunks":3,"cipherSize":)" + std::to_string(2 * sealedChunk + 116) +
                      R"(,"uploadModes":["parts"]})",
                  "application/json");
  ASSERT_EQ(t->status, 200) << t->body;
  auto ticket = json::Parse(t->body);
  ASSERT_OK(ticket);
  ASSERT_EQ((*ticket)["upload"]["urls"].size(), 2u);
  // Part 1 with one chunk only: 4 MiB and a tag, under S3's 5 MiB.
  std::string shortPart(static_cast<size_t>(sealedChunk), 'a'), last(116, 'b');
  for (auto& [i, body] : std::vector<std::pair<int, std::string*>>{{0, &shortPart}, {1, &last}}) {
    net::Request put;
    put.method = "PUT";
    put.url = (*ticket)["upload"]["urls"][i]["url"].get<std::string>();
    put.SetBody(std::span(reinterpret_cast<const uint8_t*>(body->data()), body->size()));
    auto r = net::DefaultTransport()->RoundTrip(Background(), put);
    ASSERT_OK(r);
    EXPECT_EQ(r->status, 200) << r->Text();
  }
  auto done = c.Post("/api/v1/boxes/" + box + "/files/" + file + "/complete", auth, "", "application/json");
  EXPECT_EQ(done->status, 409);
  EXPECT_NE(done->body.find("size_mismatch"), std::string::npos) << done->body;
  EXPECT_EQ(S3Store::Shared().Uploads(box, file).find("<Upload>"), std::string::npos);
  EXPECT_FALSE(S3Store::Shared().HasObject(box, file));

  // A file dropped before it was complete: its upload is aborted.
  auto other = NewUUID();
  ASSERT_OK(other);
  auto t2 = c.Post("/api/v1/boxes/" + box + "/files", auth,
                   R"({"fileId":")" + *other + R"(","chunks":1,"cipherSize":116,"uploadModes":["parts"]})",
                   "application/json");
  ASSERT_EQ(t2->status, 200) << t2->body;
  auto ticket2 = json::Parse(t2->body);
  ASSERT_OK(ticket2);
  net::Request put;
  put.method = "PUT";
  put.url = (*ticket2)["upload"]["urls"][0]["url"].get<std::string>();
  put.SetBody(std::span(reinterpret_cast<const uint8_t*>(last.data()), last.size()));
  auto r = net::DefaultTransport()->RoundTrip(Background(), put);
  ASSERT_OK(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_NE(S3Store::Shared().Uploads(box, *other).find("<Upload>"), std::string::npos);
  EXPECT_EQ(c.Delete("/api/v1/boxes/" + box + "/files/" + *other, auth)->status, 204);
  EXPECT_EQ(S3Store::Shared().Uploads(box, *other).find("<Upload>"), std::string::npos);

  // An upload the store ended by itself (here: aborted behind the
  // service's back). A put to the URL the service still had gets 404, as
  // the client expects of a gone upload; registering again holds nothing
  // and hands out a new upload's URL, which completes the file.
  auto third = NewUUID();
  ASSERT_OK(third);
  auto registerThird = [&]() -> json::Value {
    auto t3 = c.Post("/api/v1/boxes/" + box + "/files", auth,
                     R"({"fileId":")" + *third + R"(","chunks":1,"cipherSize":116,"uploadModes":["parts"]})",
                     "application/json");
    EXPECT_EQ(t3->status, 200) << t3->body;
    auto v = json::Parse(t3->body);
    return v ? *v : json::Value();
  };
  auto putThird = [&](const json::Value& t) {
    net::Request p;
    p.method = "PUT";
    p.url = t["upload"]["urls"][0]["url"].get<std::string>();
    p.SetBody(std::span(reinterpret_cast<const uint8_t*>(last.data()), last.size()));
    auto got = net::DefaultTransport()->RoundTrip(Background(), p);
    return got ? got->status : 0;
  };
  ASSERT_EQ(putThird(registerThird()), 200);
  std::string listing = S3Store::Shared().Uploads(box, *third);
  size_t at = listing.find("<UploadId>"), end = listing.find("</UploadId>");
  ASSERT_NE(at, std::string::npos) << listing;
  std::string uploadId = listing.substr(at + 10, end - at - 10);
  auto aborted = S3Store::Shared().Do("DELETE", "/" + S3Store::Shared().Bucket() + "/" + box + "/" + *third,
                                      {{"uploadId", uploadId}});
  ASSERT_OK(aborted);
  ASSERT_EQ(aborted->status, 204);
  EXPECT_EQ(putThird(registerThird()), 404);
  json::Value fresh = registerThird();
  EXPECT_TRUE(fresh["uploadedChunks"].empty());
  EXPECT_EQ(putThird(fresh), 200);
  EXPECT_EQ(c.Post("/api/v1/boxes/" + box + "/files/" + *third + "/complete", auth, "", "application/json")->status,
            200);
  EXPECT_TRUE(S3Store::Shared().Object(box, *third) == last);

  for (std::string bad : {R"({"blocksPerPart":1})", R"({"mode":"blocks"})", R"({"ticketTtlSeconds":700000})"}) {
    auto r = c.Post("/_dev/settings", bad, "application/json");
    EXPECT_EQ(r->status, 400) << bad << ": " << r->body;
  }
}

}  // namespace
}  // namespace zelvo::engine
