#include "durizud/handoff.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/matchers.h"

namespace zelvo::durizud {
namespace {

using zelvo::testing::ErrText;
using zelvo::testing::IsErr;

// A link around any payload text, canonical or not.
std::string link(std::string_view json) { return std::string(kPrefix) + base64::EncodeURL(json); }

std::string items(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += (k ? ",\"i" : "\"i") + std::to_string(k) + "\"";
  return s;
}

// A valid hand-off whose canonical JSON is exactly `bytes` long: a full
// drive id and as many distinct item ids as needed to fill the rest.
Handoff sized(size_t bytes) {
  Handoff h{std::string(kMaxIDLength, 'D'), {}};
  // {"v":1,"d":"<D>","i":[<items>]} is 20 bytes plus the drive id, and
  // each item id costs its length plus quotes and a comma.
  size_t rest = bytes - 20 - h.DriveID.size();
  size_t k = (rest + kMaxIDLength + 2) / (kMaxIDLength + 3);
  size_t chars = rest - 3 * k;
  for (size_t n = 0; n < k; ++n) {
    size_t len = chars / k + (n < chars % k ? 1 : 0);
    std::string id = std::to_string(n) + "_";
    id.resize(len, 'x');
    h.ItemIDs.push_back(id);
  }
  return h;
}

TEST(Handoff, CanonicalLinkParses) {
  auto h = Parse(link(R"({"v":1,"d":"b!Drive-1_x","i":["01ABC","z!9"]})"));
  ASSERT_OK(h);
  EXPECT_EQ(h->DriveID, "b!Drive-1_x");
  EXPECT_EQ(h->ItemIDs, (std::vector<std::string>{"01ABC", "z!9"}));
}

TEST(Handoff, RefusesAnythingButTheCanonicalForm) {
  const std::string good = link(R"({"v":1,"d":"D","i":["A"]})");
  const std::string goodText = good.substr(kPrefix.size());
  // 26 bytes: the text ends in a symbol with two unused bits, and the
  // standard encoder would add one "=".
  const std::string ab = link(R"({"v":1,"d":"D","i":["AB"]})");
  const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string abLowBit = ab;
  abLowBit.back() = kAlphabet[(std::string_view(kAlphabet).find(ab.back()) | 1)];
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"blank after comma", link(R"({"v":1, "d":"D","i":["A"]})")},
      {"blank before object", link(R"( {"v":1,"d":"D","i":["A"]})")},
      {"order d,v,i", link(R"({"d":"D","v":1,"i":["A"]})")},
      {"order v,i,d", link(R"({"v":1,"i":["A"],"d":"D"})")},
      {"upper-case scheme", "DURIZUD://v1/sp/" + goodText},
      {"upper-case version", "durizud://V1/sp/" + goodText},
      {"upper-case kind", "durizud://v1/SP/" + goodText},
      {"prefix only", std::string(kPrefix)},
      {"no slash after kind", "durizud://v1/sp" + goodText},
      {"padding", ab + "="},
      {"plus", good.substr(0, good.size() - 1) + "+"},
      {"slash", good.substr(0, good.size() - 1) + "/"},
      {"percent escape", good + "%41"},
      {"non-zero unused bits", abLowBit},
      {"dangling symbol", good + "A"},
      {"version 2", link(R"({"v":2,"d":"D","i":["A"]})")},
      {"version 1.0", link(R"({"v":1.0,"d":"D","i":["A"]})")},
      {"version 1e0", link(R"({"v":1e0,"d":"D","i":["A"]})")},
      {"version as text", link(R"({"v":"1","d":"D","i":["A"]})")},
      {"no version", link(R"({"d":"D","i":["A"]})")},
      {"version null", link(R"({"v":null,"d":"D","i":["A"]})")},
      {"extra member", link(R"({"v":1,"d":"D","i":["A"],"n":"x"})")},
      {"duplicate member", link(R"({"v":1,"d":"E","d":"D","i":["A"]})")},
      {"upper-case member", link(R"({"V":1,"d":"D","i":["A"]})")},
      {"escape in id", link(R"({"v":1,"d":"D","i":["\u0041"]})")},
      {"escape in name", link(R"({"v":1,"\u0064":"D","i":["A"]})")},
      {"trailing line feed", link("{\"v\":1,\"d\":\"D\",\"i\":[\"A\"]}\n")},
      {"trailing object", link(R"({"v":1,"d":"D","i":["A"]}{})")},
      {"trailing NUL", link(std::string(R"({"v":1,"d":"D","i":["A"]})") + '\0')},
      {"not an object", link(R"([1,"D",["A"]])")},
      {"null", link("null")},
      {"items null", link(R"({"v":1,"d":"D","i":null})")},
      {"items as text", link(R"({"v":1,"d":"D","i":"A"})")},
      {"no items", link(R"({"v":1,"d":"D","i":[]})")},
      {"empty drive id", link(R"({"v":1,"d":"","i":["A"]})")},
      {"empty item id", link(R"({"v":1,"d":"D","i":[""]})")},
      {"item id twice", link(R"({"v":1,"d":"D","i":["A","B","A"]})")},
      {"dot in id", link(R"({"v":1,"d":"D","i":["a.b"]})")},
      {"blank in id", link(R"({"v":1,"d":"D","i":["a b"]})")},
      {"non-ASCII id", link(R"({"v":1,"d":"D","i":["é"]})")},
      {"invalid UTF-8", link("{\"v\":1,\"d\":\"D\",\"i\":[\"\xff\"]}")},
      {"51 items", link(R"({"v":1,"d":"D","i":[)" + items(51) + "]}")},
      {"item id of 129", link(R"({"v":1,"d":"D","i":[")" + std::string(129, 'a') + "\"]}")},
      {"drive id of 129", link(R"({"v":1,"d":")" + std::string(129, 'a') + R"(","i":["A"]})")},
  };
  ASSERT_OK(Parse(good));
  ASSERT_OK(Parse(ab));
  ASSERT_NE(abLowBit, ab);
  for (const auto& c : cases) {
    EXPECT_THAT(ErrOf(Parse(c.url)), IsErr(ErrFormat)) << c.name;
  }
  EXPECT_THAT(ErrFormat, ErrText("durizud: het adres voldoet niet aan formaat v1"));
}

TEST(Handoff, AcceptsTheLimitsOfTheIdRule) {
  const std::string longest(128, 'a');
  const std::string cases[] = {
      R"({"v":1,"d":"D","i":[)" + items(50) + "]}",
      R"({"v":1,"d":"D","i":[")" + longest + "\"]}",
      R"({"v":1,"d":")" + longest + R"(","i":["A"]})",
      R"({"v":1,"d":"b!x","i":["!","-","_","aZ09!-_"]})",
      R"({"v":1,"d":"D","i":["A","a"]})",  // ids differ by letter case only
  };
  for (const auto& json : cases) {
    auto h = Parse(link(json));
    ASSERT_OK(h) << json;
    EXPECT_EQ(encode(*h).value_or(""), json);
  }
}

TEST(Handoff, LinkLengthLimit) {
  // The payload text of n bytes takes ceil(4n/3) characters after the
  // 16-character prefix: 1,488 bytes make a link of exactly 2,000.
  auto atLimit = Encode(sized(1488));
  ASSERT_OK(atLimit);
  ASSERT_EQ(atLimit->size(), 2000u);
  auto back = Parse(*atLimit);
  ASSERT_OK(back);
  EXPECT_EQ(*back, sized(1488));

  // One byte more makes a canonical payload of 2,002 characters: refused
  // by both directions, although everything else about it is right.
  auto json = encode(sized(1489));
  ASSERT_OK(json);
  std::string over = link(*json);
  ASSERT_EQ(over.size(), 2002u);
  EXPECT_THAT(ErrOf(Parse(over)), IsErr(ErrFormat));
  EXPECT_THAT(ErrOf(Encode(sized(1489))), IsErr(ErrFormat));

  EXPECT_THAT(ErrOf(Parse(*atLimit + "A")), IsErr(ErrFormat));  // 2,001
}

TEST(Handoff, EncodeWritesTheCanonicalForm) {
  Handoff h{"D", {"A", "B"}};
  EXPECT_EQ(encode(h).value_or(""), R"({"v":1,"d":"D","i":["A","B"]})");
  auto url = Encode(h);
  ASSERT_OK(url);
  EXPECT_EQ(*url, link(R"({"v":1,"d":"D","i":["A","B"]})"));
  EXPECT_EQ(Parse(*url).value_or(Handoff{}), h);
}

TEST(Handoff, EncodeRefusesWhatParseWouldRefuse) {
  const Handoff cases[] = {
      {"", {"A"}},
      {"D", {}},
      {"D", {"A", "A"}},
      {"D", {"a\"b"}},  // would need escaping
      {"D", {std::string(129, 'a')}},
      {"D/x", {"A"}},
      {"D", std::vector<std::string>(51, "A")},
  };
  for (const auto& h : cases) {
    EXPECT_FALSE(valid(h)) << h.DriveID;
    EXPECT_THAT(ErrOf(encode(h)), IsErr(ErrFormat));
    EXPECT_THAT(ErrOf(Encode(h)), IsErr(ErrFormat));
  }
}

}  // namespace
}  // namespace zelvo::durizud
