// End to end against the development service, in both upload modes on its
// disk store, in blocks mode with its Azure Blob backend on Azurite and in
// parts mode with its S3 backend on the Ceph gateway: sign in, create a box,
// offer and accept local files, wait for the uploads and open the box; the
// stored pieces (or the blobs and objects) are the originals sealed with
// the box key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "jobs_support.h"
#include "support/azurite.h"
#include "support/matchers.h"
#include "support/s3_store.h"

namespace zelvo::engine {
namespace {

using testing::boxesOf;
using testing::sealed;
using testing::stored;
using testing::DevServer;
using testing::indexOf;
using testing::jobGoneOf;
using testing::offerGoneOf;
using testing::offerOf;
using testing::EventRecorder;
using zelvo::testing::TempDir;

struct File {
  std::string name, data;
  int64_t chunks;
};

struct Case {
  std::string name, mode;
  std::string store = "disk";  // "disk", "azure" or "s3"
};

// The case's name where CTest lists the test.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<File> filesFor(const Case& c) {
  if (c.store != "disk") {
    // The piece sizes an object store sees at the edges, and a file of many
    // blocks or parts.
    return {
        {"leeg.txt", "", 1},
        {"een.txt", testing::contents(1, 7), 1},
        {"precies.bin", testing::contents(kistcrypto::ChunkSize, 8), 1},
        {"net-meer.bin", testing::contents(kistcrypto::ChunkSize + 1, 9), 2},
        {"vijftig.bin", testing::contents(50 * 1048576, 10), 13},
    };
  }
  return {
      {"leeg.txt", "", 1},
      {"klein.txt", testing::contents(1000, 7), 1},
      {"precies.bin", testing::contents(kistcrypto::ChunkSize, 8), 1},
      {"groot.bin", testing::contents(2 * kistcrypto::ChunkSize + 17, 9), 3},
  };
}

class EndToEnd : public ::testing::TestWithParam<Case> {};

TEST_P(EndToEnd, OfferedFilesArriveComplete) {
  const Case& c = GetParam();
  zelvo::testing::Azurite azurite;
  std::vector<std::string> args = {"--mode", c.mode};
  if (c.store == "azure") {
    std::string why;
    ASSERT_TRUE(azurite.Start(&why)) << why;
    auto more = azurite.DevServerArgs();
    args.insert(args.end(), more.begin(), more.end());
  } else if (c.store == "s3") {
    auto& s3 = zelvo::testing::S3Store::Shared();
    ASSERT_TRUE(s3.Ready()) << s3.Error();
    for (auto& a : s3.DevServerArgs()) args.push_back(a);
  }
  DevServer srv(args);
  ASSERT_TRUE(srv.Start());
  TempDir dir, files;
  auto e = testing::mustEngine(testing::devOptions(dir.path(), srv));
  ASSERT_TRUE(e);
  EventRecorder rec(*e);
  ASSERT_OK(e->Start(Background()));
  ASSERT_OK(e->SignInDev(Background(), "anna@zelvo.test"));
  const std::string box = testing::newBox(*e, "Offerte voor Bob");
  ASSERT_FALSE(box.empty());

  const std::vector<File> originals = filesFor(c);
  const size_t n = originals.size();
  std::vector<std::string> paths;
  for (const auto& f : originals) {
    paths.push_back(files.path() + "/" + f.name);
    testing::writeFile(paths.back(), f.data);
  }
  ASSERT_EQ(::mkdir((files.path() + "/map").c_str(), 0700), 0);
  paths.push_back(files.path() + "/map");
  paths.push_back(files.path() + "/bestaat-niet.txt");

  auto o = e->OfferPaths(Background(), "drop", paths);
  ASSERT_OK(o);
  ASSERT_EQ(o->Items.size(), n + 2);
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(o->Items[i].Size, static_cast<int64_t>(originals[i].data.size()));
  EXPECT_EQ(o->Items[n].Reject, "folder");
  EXPECT_EQ(o->Items[n + 1].Reject, "not_found");

  auto r = e->AcceptOffer(Background(), o->ID, box);
  ASSERT_OK(r);
  EXPECT_EQ(r->Added, static_cast<int>(n));
  EXPECT_EQ(r->Restarted, 0);
  EXPECT_EQ(r->Skipped, (std::vector<core::Skipped>{{"map", "folder"}, {"bestaat-niet.txt", "not_found"}}));
  ASSERT_EQ(r->Jobs.size(), n);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(r->Jobs[i].Name, originals[i].name);
    EXPECT_EQ(r->Jobs[i].Size, static_cast<int64_t>(originals[i].data.size()));
    EXPECT_EQ(r->Jobs[i].Source, "local");
  }
  for (const auto& j : r->Jobs) ASSERT_TRUE(rec.waitFor(jobGoneOf(j.ID, true))) << j.Name;
  EXPECT_TRUE(e->Jobs(Background())->empty());

  auto d = e->OpenBox(Background(), box);
  ASSERT_OK(d);
  EXPECT_EQ(d->Description, "Offerte voor Bob");
  EXPECT_TRUE(d->ReadyToShare);
  ASSERT_EQ(d->Files.size(), n);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(originals[i].name);
    EXPECT_EQ(d->Files[i].FileID, r->Jobs[i].ID);
    EXPECT_EQ(d->Files[i].Name, originals[i].name);
    EXPECT_EQ(d->Files[i].State, "complete");
    struct stat st;
    ASSERT_EQ(::stat(paths[i].c_str(), &st), 0);
    ASSERT_TRUE(d->Files[i].Modified);
    EXPECT_EQ(d->Files[i].Modified->UnixMilli(), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000);
  }

  // Shared, with the link: origin + "/d/" + id + "#k=" + the 43-character key.
  auto shared = e->Share(Background(), box);
  ASSERT_OK(shared);
  EXPECT_EQ(shared->Status, "shared");
  auto link = e->ShareLink(Background(), box);
  ASSERT_OK(link);
  const std::string prefix = srv.Origin() + "/d/" + box + "#k=";
  ASSERT_EQ(link->rfind(prefix, 0), 0u) << *link;
  ASSERT_EQ(link->size(), prefix.size() + 43);
  auto key = kistcrypto::DecodeKey(link->substr(prefix.size()));
  ASSERT_OK(key);

  // What the store holds, read straight from it: the service's pieces on
  // disk, the committed blob downloaded from Azurite, or the S3 object.
  auto storedOf = [&](const std::string& id) {
    if (c.store == "azure") return azurite.Blob("zelvo", box + "/" + id).value_or("<no blob>");
    if (c.store == "s3") return zelvo::testing::S3Store::Shared().Object(box, id);
    return stored(srv, box, id);
  };
  auto sb = testing::serviceBox(srv, box);
  ASSERT_OK(sb);
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(originals[i].name);
    const std::string& id = r->Jobs[i].ID;
    auto f = std::find_if(sb->Files.begin(), sb->Files.end(), [&](const api::File& x) { return x.FileID == id; });
    ASSERT_NE(f, sb->Files.end());
    EXPECT_EQ(f->Chunks, originals[i].chunks);
    EXPECT_EQ(f->Status, "complete");
    std::string held = storedOf(id);
    EXPECT_EQ(held.size(), static_cast<size_t>(kistcrypto::CipherSize(static_cast<int64_t>(originals[i].data.size()))));
    EXPECT_TRUE(held == sealed(*key, id, originals[i].data));
    if (c.store != "disk") {
      EXPECT_TRUE(stored(srv, box, id).empty()) << "a piece went through the service";
    }
  }

  // The link was handed out, so the share can be finished.
  ASSERT_OK(e->FinishShare(Background(), box, false));

  // A second box, shared and then revoked.
  const std::string second = testing::newBox(*e, "");
  ASSERT_FALSE(second.empty());
  auto o2 = e->OfferPaths(Background(), "dialog", {paths[1]});
  ASSERT_OK(o2);
  auto r2 = e->AcceptOffer(Background(), o2->ID, second);
  ASSERT_OK(r2);
  ASSERT_EQ(r2->Jobs.size(), 1u);
  ASSERT_TRUE(rec.waitFor(jobGoneOf(r2->Jobs[0].ID, true)));
  ASSERT_OK(e->Share(Background(), second));
  auto revoked = e->Revoke(Background(), second);
  ASSERT_OK(revoked);
  EXPECT_EQ(revoked->Status, "revoked");
  if (c.store == "azure") {
    EXPECT_FALSE(azurite.Blob("zelvo", second + "/" + r2->Jobs[0].ID)) << "a revoked box's blobs are removed";
  } else if (c.store == "s3") {  // revoking drops the stored pieces: here the object
    EXPECT_FALSE(zelvo::testing::S3Store::Shared().HasObject(second, r2->Jobs[0].ID));
    EXPECT_TRUE(zelvo::testing::S3Store::Shared().HasObject(box, r->Jobs[0].ID));
  }

  // In order: the offer, its end once accepted, the box's change; each
  // job appears, leaves done, and the box changes after it.
  auto evs = rec.all();
  int offered = indexOf(evs, offerOf(o->ID));
  int ended = indexOf(evs, offerGoneOf(o->ID));
  ASSERT_GE(offered, 0);
  EXPECT_GT(ended, offered);
  EXPECT_GT(indexOf(evs, boxesOf(box), ended), ended);
  for (const auto& j : r->Jobs) {
    SCOPED_TRACE(j.Name);
    int first = indexOf(
        evs, [&](const core::Event& ev) { return ev.Type == "job" && std::get<core::Job>(ev.Data).ID == j.ID; });
    int done = indexOf(evs, jobGoneOf(j.ID, true));
    ASSERT_GE(first, 0);
    EXPECT_GT(done, first);
    EXPECT_GT(indexOf(evs, boxesOf(box), done), done);
    int64_t sent = 0;
    for (int i = first; i < done; ++i) {
      if (evs[i].Type != "job" || std::get<core::Job>(evs[i].Data).ID != j.ID) continue;
      EXPECT_GE(std::get<core::Job>(evs[i].Data).SentBytes, sent);
      sent = std::get<core::Job>(evs[i].Data).SentBytes;
    }
  }
  EXPECT_OK(e->Close(Background()));
}

INSTANTIATE_TEST_SUITE_P(Modes, EndToEnd,
                         ::testing::Values(Case{"blocks", "blocks"}, Case{"parts", "parts"},
                                           Case{"azure", "blocks", "azure"}, Case{"parts_s3", "parts", "s3"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace zelvo::engine
