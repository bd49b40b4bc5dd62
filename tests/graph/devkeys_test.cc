// The development key store over the memory secret store: the names it
// uses, its index, and what a damaged index or a long host does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "graph/keystore.h"
#include "secret/store.h"
#include "support/matchers.h"

namespace zelvo::graph {
namespace {

using zelvo::testing::IsErr;

// Runs the key store that NewSecretKeys builds over an in-memory secret store, checking both what
// its methods return and the raw text they leave behind. Put writes a key under its own name and
// adds a timestamp to one shared index entry. List reads that index, while Get reads the key entry
// itself. The fixture shares the store and a settable clock between test and key store, so a test
// can plant or damage entries behind the key store's back.
const std::string kBox1 = "0b8f3c52-7d1e-4a6b-9c3d-2e5f6a7b8c9d";
const std::string kBox2 = "7a1e2f3c-4b5d-4e6f-8a9b-0c1d2e3f4a5b";

// Byte i is seed * 3 + i modulo 256, so keyOf(2) starts 6, 7, 8. Different seeds give different
// keys, and none is all zeros, which Put refuses.
kistcrypto::BoxKey keyOf(uint8_t seed) {
  kistcrypto::BoxKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 3 + i);
  return k;
}

class DevKeysTest : public ::testing::Test {
 protected:
  // A failed read comes back as its error text in angle brackets, so a missing entry can be
  // compared like a stored one.
  std::string stored(const std::string& name) {
    auto v = store->Get(bg, name);
    return v ? *v : "<" + v.error().Text() + ">";
  }

  const Context bg = Background();
  std::shared_ptr<secret::Store> store = secret::NewMemory();
  // This is 14:30:00.75 in UTC. The offset and the fraction make a missing conversion or an
  // untruncated second show up in the index text.
  Time now = *Time::Parse("2025-03-05T15:30:00.75+01:00");
  // The lambda reads `now` at each call, so moving it changes later stamps. The host is given in
  // mixed case, but the stored names are expected in lower case.
  std::shared_ptr<KeyStore> keys = NewSecretKeys(store, "LocalHost:8443", [this] { return now; });
};

TEST_F(DevKeysTest, KeysAndIndexUnderTheHostsNames) {
  // The larger id goes in first, so an index or list in insertion order would fail the comparisons
  // below.
  ASSERT_OK(keys->Put(bg, kBox2, keyOf(2)));
  now = now.Add(std::chrono::hours(1));
  ASSERT_OK(keys->Put(bg, kBox1, keyOf(1)));

  EXPECT_EQ(stored("localhost:8443/devkey/" + kBox1), kistcrypto::EncodeKey(keyOf(1)));
  // UTC, whole seconds.
  EXPECT_EQ(stored("localhost:8443/devkeys"),
            R"({")" + kBox1 + R"(":"2025-03-05T15:30:00Z",")" + kBox2 + R"(":"2025-03-05T14:30:00Z"})");

  auto list = keys->List(bg);
  ASSERT_OK(list);
  EXPECT_EQ(*list, (std::vector<StoredKey>{{kBox1, *Time::Parse("2025-03-05T15:30:00Z")},
                                           {kBox2, *Time::Parse("2025-03-05T14:30:00Z")}}));
  auto k = keys->Get(bg, kBox2);
  ASSERT_OK(k);
  EXPECT_EQ(*k, keyOf(2));

  ASSERT_OK(keys->Remove(bg, kBox2));
  EXPECT_THAT(ErrOf(keys->Get(bg, kBox2)), IsErr(ErrNoKey));
  EXPECT_EQ(stored("localhost:8443/devkeys"), R"({")" + kBox1 + R"(":"2025-03-05T15:30:00Z"})");
  EXPECT_OK(keys->Remove(bg, kBox2));  // not there: fine
}

TEST_F(DevKeysTest, StoredTextIsTrimmedAndChecked) {
  const std::string text = kistcrypto::EncodeKey(keyOf(5));
  ASSERT_OK(store->Set(bg, "localhost:8443/devkey/" + kBox1, text + "\n"));
  auto k = keys->Get(bg, kBox1);
  ASSERT_OK(k);
  EXPECT_EQ(*k, keyOf(5));
  // Without its first character the text no longer decodes to a key, and Get must say so rather
  // than return a partial one.
  ASSERT_OK(store->Set(bg, "localhost:8443/devkey/" + kBox1, text.substr(1)));
  EXPECT_THAT(ErrOf(keys->Get(bg, kBox1)), IsErr(ErrUnreadableKey));
}

TEST_F(DevKeysTest, RefusesBadIdsAndKeys) {
  // The first id is kBox1 in upper case. The second still has 36 characters, but its first hyphen
  // sits one place too far right.
  for (const std::string id : {"0B8F3C52-7D1E-4A6B-9C3D-2E5F6A7B8C9D", "0b8f3c527-d1e-4a6b-9c3d-2e5f6a7b8c9d"}) {
    EXPECT_THAT(ErrOf(keys->Get(bg, id)), IsErr(ErrInvalidBoxID));
    EXPECT_THAT(keys->Put(bg, id, keyOf(1)), IsErr(ErrInvalidBoxID));
    EXPECT_THAT(keys->Remove(bg, id), IsErr(ErrInvalidBoxID));
  }
  EXPECT_THAT(keys->Put(bg, kBox1, kistcrypto::BoxKey{}), IsErr(kistcrypto::ErrInvalidKey));
  // The refused Puts must not have created an index either.
  EXPECT_EQ(stored("localhost:8443/devkeys"), "<secret: niet gevonden>");
}

TEST_F(DevKeysTest, DamagedIndexReadsEmptyAndDoesNotBlockPut) {
  const std::string damaged[] = {
      "not json",
      "[]",
      R"({")" + kBox2 + R"(":5})",
      R"({")" + kBox2 + R"(":"yesterday"})",
  };
  for (const auto& index : damaged) {
    ASSERT_OK(store->Set(bg, "localhost:8443/devkeys", index));
    auto list = keys->List(bg);
    ASSERT_OK(list) << index;
    EXPECT_TRUE(list->empty()) << index;
    ASSERT_OK(keys->Put(bg, kBox1, keyOf(1))) << index;
    // Put starts a new index over the damaged one, so the kBox2 entry is gone and only the new id
    // remains.
    EXPECT_EQ(stored("localhost:8443/devkeys"), R"({")" + kBox1 + R"(":"2025-03-05T14:30:00Z"})") << index;
  }
}

TEST_F(DevKeysTest, ListShowsOnlyValidIds) {
  // Only the lower-case id survives. Its midnight at +02:00 is 22:00 UTC on the day before.
  ASSERT_OK(store->Set(bg, "localhost:8443/devkeys",
                          R"({"0B8F3C52-7D1E-4A6B-9C3D-2E5F6A7B8C9D":"2025-01-01T00:00:00Z",)"
                          R"("notes":"2025-01-01T00:00:00Z",")" +
                              kBox2 + R"(":"2025-01-01T00:00:00+02:00"})"));
  auto list = keys->List(bg);
  ASSERT_OK(list);
  EXPECT_EQ(*list, (std::vector<StoredKey>{{kBox2, *Time::Parse("2024-12-31T22:00:00Z")}}));
}

TEST(DevKeysNames, SecretStoreNameLimit) {
  // H + "/devkey/" + id is 44 bytes longer than H, H + "/devkeys" 8 bytes.
  struct Case {
    size_t hostLength;
    bool keyNamesFit, indexNameFits;
  };
  // Names may have 200 bytes: 156 + 44 = 200 fits and 157 + 44 = 201 does not, while the index
  // name fails only from 193 + 8 = 201.
  const Case cases[] = {{156, true, true}, {157, false, true}, {193, false, false}};
  const Context bg = Background();
  for (const auto& c : cases) {
    auto store = secret::NewMemory();
    auto keys = NewSecretKeys(store, std::string(c.hostLength, 'h'), [] { return Time::Now(); });
    Err want = c.keyNamesFit ? Err() : secret::ErrInvalidName;
    auto check = [&](const Err& got) {
      if (want) {
        EXPECT_THAT(got, IsErr(want)) << c.hostLength;
      } else {
        EXPECT_OK(got) << c.hostLength;
      }
    };
    check(keys->Put(bg, kBox1, keyOf(1)));
    check(ErrOf(keys->Get(bg, kBox1)));
    check(keys->Remove(bg, kBox1));
    // Nothing was stored, so a listing that can read its index finds nothing.
    auto list = keys->List(bg);
    if (c.indexNameFits) {
      ASSERT_OK(list) << c.hostLength;
      EXPECT_TRUE(list->empty());
    } else {
      EXPECT_THAT(ErrOf(list), IsErr(secret::ErrInvalidName)) << c.hostLength;
    }
  }
}

TEST_F(DevKeysTest, ConcurrentPutsKeepEveryIndexEntry) {
  constexpr int kThreads = 8, kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // 36 characters and the terminating zero. Thread 7, round 5 ends in 000007000005, so no
        // two Puts share an id.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%06d%06d", t, i);
        EXPECT_OK(keys->Put(bg, id, keyOf(static_cast<uint8_t>(t * kEach + i + 1))));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = keys->List(bg);
  ASSERT_OK(list);
  // All Puts rewrite the same index entry, so a lost update would leave fewer than 48.
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zelvo::graph
