// The fault switches: error shares with Retry-After, counting rules,
// storage refusing old credentials, delays and incomplete completions.
#include <gtest/gtest.h>

#include "devserver/faults.h"
#include "fixture.h"
#include "support/matchers.h"

namespace zelvo::devserver::testing {
namespace {

using FaultsTest = DevServerTest;

json::Ordered Doc(int64_t seed, json::Ordered rules) { return Obj({{"seed", seed}, {"faults", std::move(rules)}}); }

json::Ordered Rule(const std::string& text) { return json::Ordered::parse(text); }

TEST_F(FaultsTest, AShareOfRequestsFailsWithRetryAfterTheSameWayForTheSameSeed) {
  auto run = [&] {
    Resp set = SetFaults(Doc(7, json::Ordered::array({Rule(R"({"route":"me","status":503,"rate":0.3,"retryAfter":"2"})")})));
    EXPECT_EQ(set.status, 200) << set.body;
    std::vector<bool> failed;
    for (int i = 0; i < 60; ++i) {
      Resp r = api().Get("/api/v1/me");
      failed.push_back(r.status == 503);
      if (r.status == 503) {
        EXPECT_EQ(r.header("Retry-After"), "2");
        EXPECT_EQ(r.error(), "unavailable");
      } else {
        EXPECT_EQ(r.status, 200);
      }
    }
    return failed;
  };
  std::vector<bool> first = run();
  int64_t hits = std::count(first.begin(), first.end(), true);
  EXPECT_GT(hits, 0);
  EXPECT_LT(hits, 60);
  EXPECT_EQ(api().Get("/_dev/faults", "").json()["faults"][0]["fired"], hits);
  EXPECT_EQ(run(), first);  // set again with the same seed: the same requests fail
  // Other routes are not touched.
  EXPECT_EQ(api().Get("/api/v1/boxes").status, 200);

  EXPECT_EQ(api().Delete("/_dev/faults", "").status, 204);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(api().Get("/api/v1/me").status, 200);
}

TEST_F(FaultsTest, RulesCountTheirRequests) {
  struct Case {
    std::string name;
    std::string rule;
    std::vector<int> statuses;  // of consecutive GET /api/v1/boxes
    std::string code;
  } cases[] = {
      {"after and times", R"({"route":"boxes.list","status":500,"after":1,"times":2})", {200, 500, 500, 200, 200}, "unavailable"},
      {"a group", R"({"route":"boxes.*","status":429,"times":1})", {429, 200}, "rate_limited"},
      {"every route", R"({"route":"*","status":502,"code":"bad_gateway","times":2})", {502, 502, 200}, "bad_gateway"},
      {"another route", R"({"route":"boxes.get","status":500})", {200, 200}, ""},
      {"never", R"({"route":"boxes.list","status":500,"rate":0})", {200, 200}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(SetFaults(Doc(1, json::Ordered::array({Rule(c.rule)}))).status, 200) << c.name;
    std::vector<int> got;
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      Resp r = api().Get("/api/v1/boxes");
      got.push_back(r.status);
      if (r.status != 200) {
        EXPECT_EQ(r.error(), c.code) << c.name;
      }
    }
    EXPECT_EQ(got, c.statuses) << c.name;
  }
}

TEST_F(FaultsTest, StorageRefusesOldCredentialsUntilTheFileIsRegisteredAgain) {
  for (int status : {401, 403}) {
    std::string box = CreateBox(), file = NewID();
    std::string old = Register(box, file, 10).json()["urlTemplate"];
    ASSERT_EQ(SetFaults(Doc(1, json::Ordered::array({Obj({{"route", "storage.*"}, {"status", status}, {"untilRenewed", true}})}))).status, 200);

    for (int i = 0; i < 3; ++i) EXPECT_EQ(api().PutURL(BlockURL(old, 0), Sealed(10, 0)).status, status);
    std::string fresh = Register(box, file, 10).json()["urlTemplate"];
    EXPECT_EQ(api().PutURL(BlockURL(fresh, 0), Sealed(10, 0)).status, 201) << status;
    EXPECT_EQ(api().PutURL(BlockURL(old, 0), Sealed(10, 0)).status, status);
    EXPECT_EQ(Complete(box, file).status, 200);
  }
}

TEST_F(FaultsTest, StorageCanRefuseEvenFreshCredentials) {
  std::string box = CreateBox(), file = NewID();
  ASSERT_EQ(SetFaults(Doc(1, json::Ordered::array({Rule(R"({"route":"storage.block","status":403,"times":4})")}))).status, 200);
  std::vector<int> got;
  for (int i = 0; i < 5; ++i) {
    std::string tmpl = Register(box, file, 10).json()["urlTemplate"];
    got.push_back(api().PutURL(BlockURL(tmpl, 0), Sealed(10, 0)).status);
  }
  EXPECT_EQ(got, (std::vector<int>{403, 403, 403, 403, 201}));
}

TEST_F(FaultsTest, DelaysStillAnswer) {
  ASSERT_EQ(SetFaults(Doc(1, json::Ordered::array({Rule(R"({"route":"me","delayMs":30,"times":2})")}))).status, 200);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(api().Get("/api/v1/me").status, 200);
  EXPECT_EQ(api().Get("/_dev/faults", "").json()["faults"][0]["fired"], 2);
}

TEST_F(FaultsTest, ACompletionCanLoseChunksOnce) {
  std::string box = CreateBox(), file = NewID();
  int64_t plain = 2 * 4 * 1048576 + 1;  // three chunks
  UploadAll(box, file, plain);
  ASSERT_EQ(SetFaults(Doc(1, json::Ordered::array({Rule(R"({"route":"files.complete","incomplete":[1],"times":1})")}))).status, 200);

  Resp first = Complete(box, file);
  EXPECT_EQ(first.status, 409);
  EXPECT_EQ(first.error(), "incomplete");
  EXPECT_EQ(Ints(first.json()["missing"]), std::vector<int64_t>{1});
  Resp t = Register(box, file, plain);
  EXPECT_EQ(Ints(t.json()["uploadedChunks"]), (std::vector<int64_t>{0, 2}));
  ASSERT_EQ(api().PutURL(BlockURL(t.json()["urlTemplate"], 1), Sealed(plain, 1)).status, 201);
  EXPECT_EQ(Complete(box, file).status, 200);
}

TEST_F(FaultsTest, FaultDocumentsAreChecked) {
  const char* bad[] = {
      R"({"faults":[{"route":"nowhere","status":500}]})",
      R"({"faults":[{"route":"me","status":200}]})",
      R"({"faults":[{"route":"me","status":500,"rate":2}]})",
      R"({"faults":[{"route":"me","status":403,"untilRenewed":true}]})",
      R"({"faults":[{"route":"storage.block","status":503,"untilRenewed":true}]})",
      R"({"faults":[{"route":"me","incomplete":[1]}]})",
      R"({"faults":[{"route":"me"}]})",
      R"({"faults":[{"route":"me","status":500,"colour":"red"}]})",
      R"({"faults":[{"route":"me","delayMs":600000}]})",
      R"({"faults":{}})",
      R"([])",
  };
  ASSERT_EQ(SetFaults(Doc(1, json::Ordered::array({Rule(R"({"route":"me","status":500})")}))).status, 200);
  for (const char* doc : bad) {
    Resp r = api().Do("POST", "/_dev/faults", doc, {}, "");
    EXPECT_EQ(r.status, 400) << doc;
  }
  // A refused document leaves the rules as they were.
  EXPECT_EQ(api().Get("/api/v1/me").status, 500);
}

TEST(FaultRule, CompactFormReadsAsTheJSONRule) {
  struct Case {
    std::string rule;
    std::string json;  // empty: refused
  } cases[] = {
      {"route=storage.block,status=503,rate=0.2,retryAfter=1",
       R"({"route":"storage.block","status":503,"rate":0.2,"retryAfter":"1"})"},
      {"route=files.complete,incomplete=2:5,times=1", R"({"route":"files.complete","incomplete":[2,5],"times":1})"},
      {"route=storage.*,status=401,untilRenewed=true,after=3,delayMs=20",
       R"({"route":"storage.*","status":401,"untilRenewed":true,"after":3,"delayMs":20})"},
      {"route=me,status=abc", ""},
      {"route=me,status", ""},
      {"route=me,colour=red", ""},
      {"route=me,untilRenewed=yes", ""},
      {"route=files.complete,incomplete=1:x", ""},
  };
  for (const auto& c : cases) {
    auto v = ParseFaultRule(c.rule);
    if (c.json.empty()) {
      EXPECT_FALSE(v) << c.rule;
      continue;
    }
    ASSERT_OK(v) << c.rule;
    EXPECT_EQ(*v, json::Value::parse(c.json)) << c.rule;
  }
}

}  // namespace
}  // namespace zelvo::devserver::testing
