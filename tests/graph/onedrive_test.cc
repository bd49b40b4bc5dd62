// The OneDrive key store against the stand-in's app folder: what it
// stores, how it reads back, its retries, and the answers it refuses.
#include "fixture.h"
#include "graph/keystore.h"
#include "support/matchers.h"

namespace zelvo::graph {
namespace {

using zelvo::testing::IsErr;

// Both ids are lower case and kBox1 sorts before kBox2, so the list checks below can expect kBox1
// first whatever the order of the writes.
const std::string kBox1 = "0b8f3c52-7d1e-4a6b-9c3d-2e5f6a7b8c9d";
const std::string kBox2 = "7a1e2f3c-4b5d-4e6f-8a9b-0c1d2e3f4a5b";

// Counts up from the seed: keyOf(1) starts 1, 2, 3. Different seeds give different keys, and none
// of them is all zero, which Put would refuse.
kistcrypto::BoxKey keyOf(uint8_t seed) {
  kistcrypto::BoxKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i);
  return k;
}

class OneDriveTest : public StandinTest {
 protected:
  std::shared_ptr<KeyStore> keys = NewOneDrive(tokens, hc, kQuickKeys);

  // Adds up the three app folder routes, so a total of 0 shows that an operation gave up before
  // asking Graph for a key file, a list or a download.
  int requests() const {
    return sp.Count(Route::AppFile) + sp.Count(Route::AppList) + sp.Count(Route::Download);
  }
};

TEST_F(OneDriveTest, PutGetListRemove) {
  ASSERT_OK(keys->Put(bg, kBox1, keyOf(1)));
  ASSERT_OK(keys->Put(bg, kBox2, keyOf(2)));
  ASSERT_OK(keys->Put(bg, kBox2, keyOf(3)));  // replaces
  // The file holds the key as text, not as raw bytes, and its name is the box id plus ".key".
  EXPECT_EQ(sp.AppFile(user, kBox1 + ".key"), kistcrypto::EncodeKey(keyOf(1)));
  // The first request on this route is the first Put, so the checks below describe the write of
  // kBox1.
  auto put = sp.Requests(Route::AppFile)[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/v1.0/me/drive/special/approot:/boxes/" + kBox1 + ".key:/content");
  EXPECT_EQ(put.contentType, "text/plain");

  auto k = keys->Get(bg, kBox2);
  ASSERT_OK(k);
  EXPECT_EQ(*k, keyOf(3));

  auto list = keys->List(bg);
  ASSERT_OK(list);
  // Three writes but two entries: the second Put for kBox2 replaced the file and added none.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], (StoredKey{kBox1, *Time::Parse("2025-03-05T14:30:00Z")}));
  EXPECT_EQ((*list)[1].BoxID, kBox2);

  ASSERT_OK(keys->Remove(bg, kBox1));
  EXPECT_THAT(ErrOf(keys->Get(bg, kBox1)), IsErr(ErrNoKey));
  EXPECT_OK(keys->Remove(bg, kBox1));  // not there: fine
  EXPECT_EQ(sp.AppFile(user, kBox1 + ".key"), std::nullopt);
}

// Ids become part of the request path, so the store must refuse a malformed one before it builds
// any address. The fourth id shows why: its "../" parts would lead out of the app folder.
TEST_F(OneDriveTest, RefusesBadIdsAndKeysBeforeAnyRequest) {
  const std::string bad[] = {
      "0B8F3C52-7D1E-4A6B-9C3D-2E5F6A7B8C9D",  // upper case
      "0b8f3c527-d1e-4a6b-9c3d-2e5f6a7b8c9d",  // "-" moved one place
      "0b8f3c52-7d1e-4a6b-9c3d-2e5f6a7b8c9",   // short
      "../../../../me/drive/root:/x",
      "",
  };
  // Get, Put and Remove are each tried with every id, because a check in one of them says nothing
  // about the other two.
  for (const auto& id : bad) {
    EXPECT_THAT(ErrOf(keys->Get(bg, id)), IsErr(ErrInvalidBoxID)) << id;
    EXPECT_THAT(keys->Put(bg, id, keyOf(1)), IsErr(ErrInvalidBoxID)) << id;
    EXPECT_THAT(keys->Remove(bg, id), IsErr(ErrInvalidBoxID)) << id;
  }
  kistcrypto::BoxKey zero{};
  EXPECT_THAT(keys->Put(bg, kBox1, zero), IsErr(kistcrypto::ErrInvalidKey));
  // The bytes are not zero, so the length of 31 is the one reason for this refusal.
  std::vector<uint8_t> shortKey(31, 7);
  EXPECT_THAT(keys->Put(bg, kBox1, shortKey), IsErr(kistcrypto::ErrInvalidKey));
  // Covers all the calls above at once: a single request from any of them would make the total
  // differ from 0.
  EXPECT_EQ(requests(), 0);
}

// White space around the stored key is forgiven, anything else is not. DecodeKey itself skips line
// breaks but refuses blanks, so the store has to trim the text before it decodes.
TEST_F(OneDriveTest, ReadsTheStoredText) {
  const std::string text = kistcrypto::EncodeKey(keyOf(9));
  struct Case {
    const char* name;
    std::string stored;
    bool readable;
  };
  // The bad texts each fail for one reason. Putting "%%%" for the first three characters keeps the
  // length at 43, and 43 times "A" is well-formed text for 32 zero bytes, which is no valid key.
  const Case cases[] = {
      {"exact", text, true},
      {"with a line break", text + "\n", true},
      {"with blanks around", "  " + text + "\r\n\t", true},
      {"not base64url", "%%%" + text.substr(3), false},
      {"two keys", text + text, false},
      {"all zero", std::string(42, 'A') + "A", false},
      {"longer than 256 bytes", text + std::string(300, 'A'), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // Writes to the same name each round, so Get sees this case's text and not the one before.
    sp.PutAppFile(user, kBox1 + ".key", c.stored);
    auto k = keys->Get(bg, kBox1);
    if (c.readable) {
      ASSERT_OK(k) << c.name;
      EXPECT_EQ(*k, keyOf(9)) << c.name;
    } else {
      EXPECT_THAT(ErrOf(k), IsErr(ErrUnreadableKey)) << c.name;
    }
  }
  // The key itself is read from the download address, without a bearer token.
  auto got = sp.Requests(Route::Download);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].authorization, "");
  // Get works in two steps: this lookup asks for the item's download address, and a second request
  // fetches the content from there.
  EXPECT_EQ(sp.Requests(Route::AppFile)[0].Param("select"), "id,@microsoft.graph.downloadUrl");
}

// Get makes at most three tries. 503 and 429 are worth another one; 401, 403, 410 and a 404 on the
// download end it at once with their own kind.
TEST_F(OneDriveTest, GetRetriesOnlyWhatIsWorthRetrying) {
  struct Case {
    const char* name;
    Route route;
    // Without a times value the fault hits one request, as "503 once" shows with its second lookup
    // succeeding; -1 keeps it going for as long as the case runs.
    Fault fault;
    Kind kind;  // None: the key is read after all
    int status;
    // Counts item lookups, also for the download faults. A failed download starts again from the
    // lookup, so three failed downloads mean three lookups as well.
    int lookups;
  };
  const Case cases[] = {
      {"503 three times", Route::AppFile, {.status = 503, .times = -1}, Kind::Unavailable, 503, 3},
      {"503 once", Route::AppFile, {.status = 503}, Kind::None, 0, 2},
      {"429 twice", Route::AppFile, {.status = 429, .times = 2}, Kind::None, 0, 3},
      {"401", Route::AppFile, {.status = 401, .times = -1}, Kind::TokenRefused, 401, 1},
      {"403", Route::AppFile, {.status = 403, .times = -1}, Kind::Denied, 403, 1},
      {"410", Route::AppFile, {.status = 410, .times = -1}, Kind::NotFound, 410, 1},
      {"download 503 three times", Route::Download, {.status = 503, .times = -1}, Kind::Unavailable, 503, 3},
      {"download 404", Route::Download, {.status = 404, .times = -1}, Kind::NotFound, 404, 1},
  };
  for (const auto& c : cases) {
    standin::GraphStandin s;
    std::string tok = s.AddUser("bob");
    s.PutAppFile("bob", kBox1 + ".key", kistcrypto::EncodeKey(keyOf(4)));
    s.Inject(c.route, c.fault);
    // The token callback refers to tok and the transport belongs to s, so both are declared before
    // the store and outlive it.
    auto store = NewOneDrive([&](const Context&) -> Result<std::string> { return tok; }, s.Transport(), kQuickKeys);
    auto k = store->Get(bg, kBox1);
    if (c.kind == Kind::None) {
      ASSERT_OK(k) << c.name;
      EXPECT_EQ(*k, keyOf(4)) << c.name;
    } else {
      EXPECT_THAT(ErrOf(k), IsGraphErr(c.kind, c.status)) << c.name;
    }
    EXPECT_EQ(s.Count(Route::AppFile), c.lookups) << c.name;
  }
}

TEST_F(OneDriveTest, GetGivesTheContextErrorDuringItsWait) {
  auto slow = NewOneDrive(tokens, hc, {3, std::chrono::minutes(10), std::chrono::minutes(10), {}, {}});
  sp.PutAppFile(user, kBox1 + ".key", kistcrypto::EncodeKey(keyOf(4)));
  sp.Inject(Route::AppFile, {.status = 503, .times = -1});
  // The context ends once the first 503 is on its way back, whenever that
  // is: the store then waits ten minutes before its next try and must give
  // up at once. (Should the end still catch the answer on the wire, the store
  // gets the same context error from the transport.)
  auto [ctx, cancel] = WithCancel(bg);
  // The thread has to run before Get is called, because Get blocks this one. The jthread joins
  // when the test's scope ends, so it cannot outlive the things it refers to. The init-capture
  // gives it its own copy of cancel.
  std::jthread canceller([&, cancel = cancel] {
    EXPECT_TRUE(sp.AwaitAnswered(Route::AppFile, 1));
    cancel();
  });
  auto start = Clock::now();
  EXPECT_THAT(ErrOf(slow->Get(ctx, kBox1)), IsErr(Canceled));
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1));  // hang guard: it did not wait out its wait
  // One lookup: the store stopped in its wait and did not make the second try.
  EXPECT_EQ(sp.Count(Route::AppFile), 1);
}

TEST_F(OneDriveTest, DownloadAddressOffTheSharePointDomainIsNeverFetched) {
  // Each origin misses the rule in its own way: another host, the domain as the middle of a longer
  // host name, the bare domain without a subdomain, http in place of https, and user information
  // before the host.
  const std::string foreign[] = {
      "https://evil.example",
      "https://zelvo-my.sharepoint.com.evil.example",
      "https://sharepoint.com",
      "http://zelvo-my.sharepoint.com",
      "https://user@zelvo-my.sharepoint.com",
  };
  for (const auto& origin : foreign) {
    standin::GraphStandin s;
    std::string tok = s.AddUser("bob");
    s.PutAppFile("bob", kBox1 + ".key", kistcrypto::EncodeKey(keyOf(4)));
    s.SetDownloadOrigin(origin);
    // Were the address fetched, it would reach the stand-in and succeed.
    auto store = NewOneDrive([&](const Context&) -> Result<std::string> { return tok; },
                             s.Transport({origin}), kQuickKeys);
    // The status is 200 because the lookup itself succeeded; what is refused is the address inside
    // its answer.
    EXPECT_THAT(ErrOf(store->Get(bg, kBox1)), IsGraphErr(Kind::Invalid, 200)) << origin;
    // A bad address is not worth a retry, so the lookup is not repeated.
    EXPECT_EQ(s.Count(Route::AppFile), 1) << origin;
    EXPECT_EQ(s.Count(Route::Download), 0) << origin;
  }
}

// Nothing has been stored yet, which is the normal state of a new user, so List must give an empty
// list and no error.
TEST_F(OneDriveTest, ListWithoutTheBoxesFolderIsEmpty) {
  auto list = keys->List(bg);
  ASSERT_OK(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(sp.Count(Route::AppList), 1);
}

TEST_F(OneDriveTest, ListKeepsOnlyKeyFilesOfValidIdsInPageOrder) {
  sp.SetPageSize(2);
  sp.PutAppFile(user, kBox2 + ".key", "x", "2025-01-02T03:04:05Z");
  // A time that cannot be parsed does not cost the entry: the key is still listed, with a default
  // Time.
  sp.PutAppFile(user, kBox1 + ".key", "x", "not a time");
  sp.PutAppFile(user, "0B8F3C52-7D1E-4A6B-9C3D-2E5F6A7B8C9D.key", "x");
  sp.PutAppFile(user, "notes.txt", "x");
  sp.PutAppFile(user, kBox1, "x");
  sp.PutAppFile(user, kBox1 + ".key.bak", "x");
  auto list = keys->List(bg);
  ASSERT_OK(list);
  // The stand-in lists names in byte order, two to a page.
  EXPECT_EQ(*list, (std::vector<StoredKey>{{kBox1, Time()}, {kBox2, *Time::Parse("2025-01-02T03:04:05Z")}}));
  // Six files at two a page make three pages. In byte order the first holds the upper-case name
  // and the bare id, the second kBox1's key and its ".bak", the third kBox2's key and notes.txt. A
  // page may thus hold no key at all, as the bare id and upper-case name show, and listing must go
  // on.
  EXPECT_EQ(sp.Count(Route::AppList), 3);
  auto first = sp.Requests(Route::AppList)[0];
  EXPECT_EQ(first.Param("$select"), "name,lastModifiedDateTime");
  EXPECT_EQ(first.Param("$top"), "200");
}

TEST_F(OneDriveTest, ListStopsAfterFiftyPages) {
  sp.SetPageSize(1);
  for (int i = 0; i < 55; ++i) {
    char id[37];
    // Zero padding makes byte order equal to number order, so the page on which each id arrives is
    // known. The text is 36 characters, and the array has one more for the closing null.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    sp.PutAppFile(user, std::string(id) + ".key", "x");
  }
  auto list = keys->List(bg);
  ASSERT_OK(list);
  // The cap of fifty pages cuts the list short without an error: the ids ending in 0 to 49 are
  // returned and the last five are left out.
  EXPECT_EQ(list->size(), 50u);
  EXPECT_EQ(list->back().BoxID, "00000000-0000-4000-8000-000000000049");
  EXPECT_EQ(sp.Count(Route::AppList), 50);
}

TEST_F(OneDriveTest, ListFollowsOnlyGraphLinksAndRefusesOddPages) {
  struct Case {
    const char* name;
    std::string page;
    int status;
    Kind kind;  // None: listed without error
    size_t keys;
  };
  const std::string entry = R"({"name":")" + kBox1 + R"(.key","lastModifiedDateTime":"2025-01-01T00:00:00Z"})";
  // A next link to another host ends the listing and keeps what was read so far. A malformed page
  // fails the whole call, unlike an ordinary file with an unsuitable name, which is just skipped.
  const Case cases[] = {
      {"foreign next link", R"({"value":[)" + entry + R"(],"@odata.nextLink":"https://evil.example/v1.0/x"})", 200,
       Kind::None, 1},
      {"look-alike next link",
       R"({"value":[)" + entry + R"(],"@odata.nextLink":"https://graph.microsoft.com.evil.example/v1.0/x"})", 200,
       Kind::None, 1},
      {"no value", R"({})", 200, Kind::None, 0},
      {"value not a list", R"({"value":{}})", 200, Kind::Invalid, 0},
      {"name not a string", R"({"value":[{"name":7}]})", 200, Kind::Invalid, 0},
      {"not an object", R"([])", 200, Kind::Invalid, 0},
      {"403", "", 403, Kind::Denied, 0},
  };
  for (const auto& c : cases) {
    // The hook refers to this round's c, and the next round replaces it before listing again.
    sp.SetHook(Route::AppList, [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.page, "application/json");
      return true;
    });
    int before = sp.Count(Route::AppList);
    auto list = keys->List(bg);
    if (c.kind == Kind::None) {
      ASSERT_OK(list) << c.name;
      EXPECT_EQ(list->size(), c.keys) << c.name;
    } else {
      EXPECT_THAT(ErrOf(list), IsGraphErr(c.kind, c.status)) << c.name;
    }
    EXPECT_EQ(sp.Count(Route::AppList) - before, 1) << c.name;
  }
}

// Unlike Get, Put and Remove do not try again, not even on 503. A 410 on Remove is reported,
// although removing a key that is not there succeeds.
TEST_F(OneDriveTest, PutAndRemoveTryOnceAndMapTheStatus) {
  struct Case {
    const char* name;
    int status;
    bool put;
    Kind kind;
  };
  const Case cases[] = {
      {"put 503", 503, true, Kind::Unavailable},
      {"put 403", 403, true, Kind::Denied},
      {"put 401", 401, true, Kind::TokenRefused},
      {"put 507", 507, true, Kind::Invalid},
      {"remove 410", 410, false, Kind::NotFound},
      {"remove 503", 503, false, Kind::Unavailable},
  };
  sp.PutAppFile(user, kBox1 + ".key", kistcrypto::EncodeKey(keyOf(4)));
  for (const auto& c : cases) {
    // The fault is used up by one request. A hidden second try would therefore succeed, and the
    // error check below would notice.
    sp.Inject(Route::AppFile, {.status = c.status});
    int before = sp.Count(Route::AppFile);
    Err err = c.put ? keys->Put(bg, kBox1, keyOf(5)) : keys->Remove(bg, kBox1);
    EXPECT_THAT(err, IsGraphErr(c.kind, c.status)) << c.name;
    EXPECT_EQ(sp.Count(Route::AppFile) - before, 1) << c.name;
  }
  // Still the key from before the loop: no failed Put wrote keyOf(5), and no failed Remove took
  // the file away.
  EXPECT_EQ(sp.AppFile(user, kBox1 + ".key"), kistcrypto::EncodeKey(keyOf(4)));
}

TEST_F(OneDriveTest, TokenErrorPassesThrough) {
  const Err noToken = Err::New("graph_interaction");
  auto store = NewOneDrive([&](const Context&) -> Result<std::string> { return Fail(noToken); }, hc, kQuickKeys);
  // Compared with the very error the callback gave: the store must not turn it into an error kind
  // of its own.
  EXPECT_EQ(ErrOf(store->Get(bg, kBox1)), noToken);
  EXPECT_EQ(store->Put(bg, kBox1, keyOf(1)), noToken);
  EXPECT_EQ(ErrOf(store->List(bg)), noToken);
  // The token is asked for before anything is sent, so without one there is no request.
  EXPECT_EQ(requests(), 0);
}

}  // namespace
}  // namespace zelvo::graph
