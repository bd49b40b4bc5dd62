// A change of the server address against two live development services:
// after it, sign-in, boxes, keys, limits and uploads all belong to the new
// service, and nothing more reaches the old one.
#include <gtest/gtest.h>

#include "engine/config.h"
#include "jobs_support.h"
#include "support/core_matchers.h"
#include "support/matchers.h"

namespace zelvo::engine {
namespace {

using testing::DevServer;
using testing::jobGoneOf;
using testing::EventRecorder;
using zelvo::testing::TempDir;

std::string hostOf(const std::string& origin) { return origin.substr(origin.find("://") + 3); }

// The boxes the service holds for anna, read past the engine.
Result<std::vector<api::Box>> serviceBoxes(const DevServer& srv) {
  auto c = api::New(srv.Origin(), [](const Context&) -> Result<std::string> { return std::string("dev:anna@zelvo.test"); });
  if (!c) return Fail(c.error());
  return (*c)->ListBoxes(Background());
}

TEST(ServerChange, EverythingAfterTheChangeGoesToTheNewService) {
  // The first service takes at most 1000 bytes per file, the second has no
  // limit: a limit kept from the first would refuse the file below.
  DevServer first({"--max-file-bytes", "1000"});
  DevServer second;
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  TempDir dir, files;
  auto secrets = secret::NewMemory();
  Options o = testing::devOptions(dir.path(), first, secrets);
  auto e = testing::mustEngine(o);
  ASSERT_TRUE(e);
  ASSERT_OK(e->Start(Background()));

  // The first service answers the connection: its limits are in the status.
  ASSERT_OK(e->Reconnect(Background()));
  auto s = e->Status(Background());
  ASSERT_OK(s);
  ASSERT_EQ(s->ServerURL, first.Origin());
  ASSERT_EQ(s->AuthMode, "dev");
  ASSERT_EQ(s->Limits.MaxFileBytes, 1000);

  s = e->SetServer(Background(), second.Origin());
  ASSERT_OK(s);
  EXPECT_EQ(s->ServerURL, second.Origin());
  EXPECT_EQ(s->AuthMode, "") << "the first service's connection is gone";
  EXPECT_EQ(s->Limits, core::Limits{});
  EXPECT_FALSE(s->ConnectError);

  ASSERT_OK(e->SignInDev(Background(), "anna@zelvo.test"));
  s = e->Status(Background());
  ASSERT_OK(s);
  EXPECT_EQ(s->Limits.MaxFileBytes, 0);
  ASSERT_TRUE(s->Account);

  EventRecorder rec(*e);
  const std::string box = testing::newBox(*e);
  ASSERT_FALSE(box.empty());
  const std::string data = testing::contents(5000, 3);
  const std::string file = files.path() + "/verslag.bin";
  testing::writeFile(file, data);
  auto offer = e->OfferPaths(Background(), "dialog", {file});
  ASSERT_OK(offer);
  ASSERT_EQ(offer->Items.size(), 1u);
  EXPECT_EQ(offer->Items[0].Reject, "") << "judged by the first service's limit";
  auto added = e->AcceptOffer(Background(), offer->ID, box);
  ASSERT_OK(added);
  ASSERT_EQ(added->Jobs.size(), 1u);
  ASSERT_TRUE(rec.waitFor(jobGoneOf(added->Jobs[0].ID, true)));

  // Everything is at the second service...
  auto held = testing::serviceBox(second, box);
  ASSERT_OK(held);
  ASSERT_EQ(held->Files.size(), 1u);
  EXPECT_EQ(held->Files[0].Status, "complete");
  auto key = e->BoxKey(Background(), box);
  ASSERT_OK(key);
  EXPECT_EQ(testing::stored(second, box, held->Files[0].FileID),
            testing::sealed(*key, held->Files[0].FileID, data));
  // ...with its key under the second service's host...
  EXPECT_OK(secrets->Get(Background(), hostOf(second.Origin()) + "/devkey/" + box));
  EXPECT_THAT(secrets->Get(Background(), hostOf(first.Origin()) + "/devkey/" + box).error(),
              zelvo::testing::IsErr(secret::ErrNotFound));
  // ...and nothing at the first.
  auto old = serviceBoxes(first);
  ASSERT_OK(old);
  EXPECT_TRUE(old->empty()) << old->size() << " boxes at the first service";
  EXPECT_EQ(readConfig(dir.path()).ServerURL, second.Origin());
  EXPECT_OK(e->Close(Background()));
}

}  // namespace
}  // namespace zelvo::engine
