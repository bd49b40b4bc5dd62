// The pieces of a reply: the error record the page may see, the envelope's
// text, the portal address, and the bounds on outside JSON.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "shell/input.h"
#include "shell/reply.h"
#include "shell/service.h"
#include "support/matchers.h"

namespace zelvo::shell {
namespace {

using zelvo::testing::IsErr;

TEST(Envelope, ToErrorKeepsOnlyCodeMessageAndRetryable) {
  const Err secret = Err::New("token abc123 geweigerd");
  const Err engineErr = core::MakeError("offline", "Geen verbinding met de server.", true, secret);
  struct {
    std::string name;
    Err in;
    core::Error want;
  } cases[] = {
      {"record", engineErr, {"offline", "Geen verbinding met de server.", true}},
      {"wrapped record", Wrap("kist openen", engineErr), {"offline", "Geen verbinding met de server.", true}},
      {"plain error", secret, {"internal", "Er ging iets mis. Probeer het opnieuw.", false}},
      {"no error", Err(), {"internal", "Er ging iets mis. Probeer het opnieuw.", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error got = toError(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(EncodeReply(json::Ordered(nullptr), got).find("abc123"), std::string::npos);
  }
}

TEST(Envelope, BothMembersAlwaysPresent) {
  EXPECT_EQ(EncodeReply(json::Ordered::array(), std::nullopt), R"({"value":[],"error":null})");
  EXPECT_EQ(EncodeReply(json::Ordered::object(), std::nullopt), R"({"value":{},"error":null})");
  EXPECT_EQ(EncodeReply(json::Ordered(nullptr), core::Error{"forbidden", "Niet hier.", false}),
            R"({"value":null,"error":{"code":"forbidden","message":"Niet hier.","retryable":false}})");
}

TEST(Envelope, InfoForm) {
  Info i{"0.1.2", "linux", true, false, false, core::Error{"internal", "Zelvo kon niet starten.", false}};
  EXPECT_EQ(json::Encode(ToJSON(i)),
            R"({"version":"0.1.2","platform":"linux","dev":true,"explorerMenu":false,"simulate":false,)"
            R"("fatal":{"code":"internal","message":"Zelvo kon niet starten.","retryable":false},"autostart":false,"fileManagers":false})");
  i.Fatal.reset();
  i.Autostart = true;
  EXPECT_EQ(json::Encode(ToJSON(i)),
            R"({"version":"0.1.2","platform":"linux","dev":true,"explorerMenu":false,"simulate":false,"fatal":null,"autostart":true,"fileManagers":false})");
}

TEST(Envelope, PortalAddress) {
  struct {
    std::string server;
    std::optional<std::string> want;
  } cases[] = {
      {"https://zelvo.example", "https://zelvo.example/#/regio"},
      {"https://zelvo.example:8443/api?x=1#y", "https://zelvo.example:8443/#/regio"},
      {"http://localhost:5173", "http://localhost:5173/#/regio"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/#/regio"},
      {"http://[::1]:9000", "http://[::1]:9000/#/regio"},
      {"HTTPS://Zelvo.Example", "https://Zelvo.Example/#/regio"},
      {"http://zelvo.example", std::nullopt},
      {"http://localhost.zelvo.example", std::nullopt},
      {"http://127.0.0.2", std::nullopt},
      {"https://anna@zelvo.example", std::nullopt},
      {"https://anna:geheim@zelvo.example", std::nullopt},
      {"ftp://zelvo.example", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"zelvo.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portalURL(c.server, "regio"), c.want) << c.server;
}

TEST(Envelope, OutsideJSONIsBounded) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_OK(readJSON(nested(json::kMaxDepth)));
  EXPECT_THAT(readJSON(nested(json::kMaxDepth + 1)), IsErr(json::ErrDepth));
  EXPECT_THAT(readJSON(std::string(1'000'000, '{')), IsErr(json::ErrDepth));
  // Brackets inside strings are text, not nesting.
  auto inString = readJSON("[\"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"]");
  ASSERT_OK(inString);
  EXPECT_EQ((*inString)[0].get<std::string>().size(), 1001u);
  EXPECT_OK(readJSON("[\"" + std::string(kMaxInputBytes - 4, 'a') + "\"]"));
  EXPECT_THAT(readJSON("[\"" + std::string(kMaxInputBytes - 3, 'a') + "\"]"), IsErr(ErrInputTooLarge));
  EXPECT_THAT(readJSON("[1,"), IsErr(json::ErrSyntax));
}

}  // namespace
}  // namespace zelvo::shell
