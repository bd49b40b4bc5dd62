// The share mail: its exact text and date in the local zone, the sender
// name and its cleaning, the sendMail request, and how refusals come back.
#include <cstdlib>
#include <ctime>

#include "fixture.h"
#include "graph/mail.h"
#include "support/matchers.h"

namespace zelvo::graph {
namespace {

using zelvo::testing::IsErr;

// Has to stay above kWantBody, which is built from it when the program starts; within one file
// such constants are initialised in order.
const std::string kLink = "https://zelvo.example/r/5f0c#k=abc_DEF-123";

// Sets the computer's time zone for one test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string, because the pointer from getenv may no longer be valid after setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; the destructor does the same after restoring it.
    tzset();
  }
  // A variable that was not set is removed again rather than left empty, so later tests see the
  // environment as it was.
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Splits at CRLF only, so a bare line feed would stay inside its line. "a\r\nb" gives two lines,
// and text that ends in CRLF gives an empty last one.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t at; (at = text.find("\r\n", start)) != std::string::npos; start = at + 2) {
    out.push_back(text.substr(start, at - start));
  }
  out.push_back(text.substr(start));
  return out;
}

// The text holds 18 line breaks and none at the end, which makes 19 lines with the sender's name
// as the last. The link is at index 5 and the expiry date at index 7.
const std::string kWantBody =
    "Beste ontvanger,\r\n"
    "\r\n"
    "Ik heb via Zelvo versleutelde bestanden voor je klaargezet.\r\n"
    "\r\n"
    "Open deze link om de bestanden te downloaden:\r\n" +
    kLink +
    "\r\n"
    "\r\n"
    "De link werkt tot 5 mrt 2025, 14:30. Daarna worden de bestanden verwijderd.\r\n"
    "\r\n"
    "Zo werkt het:\r\n"
    "1. Open de link en vul dit e-mailadres in.\r\n"
    "2. Je ontvangt per e-mail een eenmalige code van zes cijfers.\r\n"
    "3. Vul de code in en download de bestanden.\r\n"
    "\r\n"
    "De bestanden zijn bij mij versleuteld en worden pas in jouw browser ontsleuteld.\r\n"
    "Stuur deze link niet door: de sleutel zit in de link.\r\n"
    "\r\n"
    "Met vriendelijke groet,\r\n"
    "Anna de Vries";

TEST(Body, ExactTextOfNineteenLines) {
  LocalZone utc("UTC0");
  // The 59 seconds must be dropped, not rounded: the text says 14:30.
  std::string body = Body("piet@example.nl", kLink, *Time::Parse("2025-03-05T14:30:59Z"), "Anna de Vries");
  EXPECT_EQ(body, kWantBody);
  auto ls = lines(body);
  EXPECT_EQ(ls.size(), 19u);
  EXPECT_EQ(ls[5], kLink);
  EXPECT_EQ(body.find('\n'), body.find("\r\n") + 1);  // no bare line feed
  // The recipient's address is passed in but may not show up in the text.
  EXPECT_EQ(body.find("piet@example.nl"), std::string::npos);
}

TEST(Body, DateInTheLocalZoneWithDutchMonths) {
  struct Case {
    const char* zone;
    const char* at;
    const char* want;
  };
  // In this TZ notation the sign is reversed: UTC-2 is two hours ahead of UTC, so 23:30 on 5 March
  // becomes 01:30 on the 6th, and UTC+5 turns 02:00 into 21:00 the day before.
  const Case cases[] = {
      {"UTC0", "2025-01-01T00:00:00Z", "1 jan 2025, 00:00"},
      {"UTC0", "2025-02-28T09:05:00Z", "28 feb 2025, 09:05"},
      {"UTC0", "2025-03-05T14:30:00Z", "5 mrt 2025, 14:30"},
      {"UTC0", "2025-04-10T23:59:59Z", "10 apr 2025, 23:59"},
      {"UTC0", "2025-05-11T12:00:00Z", "11 mei 2025, 12:00"},
      {"UTC0", "2025-06-12T12:00:00Z", "12 jun 2025, 12:00"},
      {"UTC0", "2025-07-13T12:00:00Z", "13 jul 2025, 12:00"},
      {"UTC0", "2025-08-14T12:00:00Z", "14 aug 2025, 12:00"},
      {"UTC0", "2025-09-15T12:00:00Z", "15 sep 2025, 12:00"},
      {"UTC0", "2025-10-16T12:00:00Z", "16 okt 2025, 12:00"},
      {"UTC0", "2025-11-17T12:00:00Z", "17 nov 2025, 12:00"},
      {"UTC0", "2025-12-31T12:00:00Z", "31 dec 2025, 12:00"},
      // The offset a time was read with does not matter, the computer's zone does.
      {"UTC0", "2025-03-05T15:30:00+01:00", "5 mrt 2025, 14:30"},
      {"UTC-2", "2025-03-05T23:30:00Z", "6 mrt 2025, 01:30"},   // east of UTC: the next day
      {"UTC+5", "2025-03-01T02:00:00Z", "28 feb 2025, 21:00"},  // west: the day before
      {"UTC-1", "2025-12-31T23:30:00Z", "1 jan 2026, 00:30"},
  };
  for (const auto& c : cases) {
    // Lives for one round, so the old zone is back before the next case sets its own.
    LocalZone zone(c.zone);
    auto ls = lines(Body("", kLink, *Time::Parse(c.at), "A"));
    // Stops the test before ls[7] could be read from a shorter text.
    ASSERT_EQ(ls.size(), 19u);
    EXPECT_EQ(ls[7], std::string("De link werkt tot ") + c.want + ". Daarna worden de bestanden verwijderd.")
        << c.zone << " " << c.at;
  }
}

class MailTest : public StandinTest {
 protected:
  // The sender name is empty, so a test that leaves it so goes through the profile look-up. The
  // fixture is built anew for each test, so changes to `mail` do not carry over.
  ShareMail mail{"piet@example.nl", kLink, *Time::Parse("2025-03-05T14:30:00Z"), ""};

  // The mail text of the last sendMail the stand-in received.
  std::string sentText() {
    auto got = sp.Requests(Route::SendMail);
    // Returns a marker text instead of failing, so the caller's comparison shows what went wrong.
    if (got.empty()) return "<none>";
    auto doc = json::Parse(got.back().body);
    if (!doc) return "<not JSON>";
    return (*doc)["message"]["body"]["content"].get<std::string>();
  }
};

TEST_F(MailTest, SendsTheExactRequest) {
  // The expected text has the expiry time in UTC, so the zone has to be fixed here too.
  LocalZone utc("UTC0");
  mail.SenderName = "Anna de Vries";
  ASSERT_OK(NewMailer(tokens, hc)->SendShareMail(bg, mail));
  auto got = sp.Requests(Route::SendMail);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1.0/me/sendMail");
  EXPECT_EQ(got[0].contentType, "application/json");
  EXPECT_EQ(got[0].authorization, "Bearer " + token);
  std::string content = kWantBody;
  // Writes line breaks as JSON does: two bytes become four, and the search goes on after those
  // four. Nothing else in the text needs escaping, as it has no quotes or backslashes.
  for (size_t at = 0; (at = content.find("\r\n", at)) != std::string::npos; at += 4) content.replace(at, 2, "\\r\\n");
  // Compared as text, not as parsed JSON, so the order of the members and the absence of blanks
  // count too.
  EXPECT_EQ(got[0].body, R"({"message":{"subject":"Ik deel bestanden met je via Zelvo","body":{"contentType":"Text",)"
                         R"("content":")" + content + R"("},"toRecipients":[{"emailAddress":{"address":"piet@example.nl"}}]},)"
                         R"("saveToSentItems":true})");
  EXPECT_EQ(sp.Count(Route::Me), 0);  // a given name needs no look-up
}

TEST_F(MailTest, SenderNameIsCleanedOrLookedUp) {
  // The limit is 100 characters, not bytes: 150 letters of two bytes each must come back as 100
  // letters, which is 200 bytes. A cut at 100 bytes would leave only 50.
  std::string e150, e100;
  for (int i = 0; i < 150; ++i) e150 += "\xc3\xa9";  // é
  for (int i = 0; i < 100; ++i) e100 += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string given;
    standin::Profile profile;
    std::string want;
    int lookups;
  };
  // A line break of two characters becomes one space. A given name that is blank after cleaning
  // counts as missing and costs one look-up, which tries the display name, then the mail address,
  // then the principal name.
  const Case cases[] = {
      {"given", "Anna de Vries", {}, "Anna de Vries", 0},
      {"given with a line break", "Anna\r\nde Vries", {}, "Anna de Vries", 0},
      {"given with a line separator", "Anna\xe2\x80\xa8Vries", {}, "Anna Vries", 0},
      {"given with blanks around", "  Anna \t", {}, "Anna", 0},
      {"150 letters", std::string(150, 'a'), {}, std::string(100, 'a'), 0},
      {"150 two-byte letters", e150, {}, e100, 0},
      {"given only blanks", " \t ", {"Piet Jansen"}, "Piet Jansen", 1},
      {"display name", "", {"Piet Jansen", "piet@contoso.nl"}, "Piet Jansen", 1},
      {"display name with a tab", "", {"Piet\tJansen"}, "Piet Jansen", 1},
      {"empty display name: mail", "", {"", "piet@contoso.nl", "p@contoso.onmicrosoft.com"}, "piet@contoso.nl", 1},
      {"blank display name: mail", "", {"   ", "piet@contoso.nl"}, "piet@contoso.nl", 1},
      {"only the principal name", "", {std::nullopt, std::nullopt, "p@contoso.onmicrosoft.com"},
       "p@contoso.onmicrosoft.com", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string tok = sp.AddUser("user" + std::to_string(++n), c.profile);
    auto m = NewMailer([&](const Context&) -> Result<std::string> { return tok; }, hc);
    int before = sp.Count(Route::Me);
    ShareMail sm = mail;
    sm.SenderName = c.given;
    ASSERT_OK(m->SendShareMail(bg, sm)) << c.name;
    EXPECT_EQ(lines(sentText()).back(), c.want) << c.name;
    EXPECT_EQ(sp.Count(Route::Me) - before, c.lookups) << c.name;
  }
}

TEST_F(MailTest, NoUsableNameSendsNothing) {
  // One profile has its members unset, the other has only blanks and line breaks; neither leaves a
  // name after cleaning. The second round replaces the profile of the same user.
  for (standin::Profile p : {standin::Profile{}, standin::Profile{"", " ", "\r\n"}}) {
    std::string tok = sp.AddUser("nobody", p);
    auto m = NewMailer([&](const Context&) -> Result<std::string> { return tok; }, hc);
    // The status is 200 because the look-up itself succeeded and only its content is of no use.
    EXPECT_THAT(m->SendShareMail(bg, mail), IsGraphErr(Kind::Invalid, 200));
  }
  EXPECT_EQ(sp.Count(Route::SendMail), 0);
}

TEST_F(MailTest, RefusalsComeBackByKindAndAreNotRetried) {
  struct Case {
    const char* name;
    Route route;
    int status;
    Kind kind;
    int sends;
  };
  const Case cases[] = {
      {"send 403", Route::SendMail, 403, Kind::Denied, 1},
      {"send 401", Route::SendMail, 401, Kind::TokenRefused, 1},
      {"send 503", Route::SendMail, 503, Kind::Unavailable, 1},
      {"send 400", Route::SendMail, 400, Kind::Invalid, 1},
      {"look-up 401", Route::Me, 401, Kind::TokenRefused, 0},
      {"look-up 500", Route::Me, 500, Kind::Unavailable, 0},
  };
  auto m = NewMailer(tokens, hc);
  for (const auto& c : cases) {
    // The fault covers one request. A retry would get a normal answer and hide the error, and for
    // a send it would also raise the count to 2.
    sp.Inject(c.route, {.status = c.status});
    int before = sp.Count(Route::SendMail);
    EXPECT_THAT(m->SendShareMail(bg, mail), IsGraphErr(c.kind, c.status)) << c.name;
    // The sender name is empty, so the look-up comes first; when that is refused, no mail may be
    // sent.
    EXPECT_EQ(sp.Count(Route::SendMail) - before, c.sends) << c.name;
  }
}

TEST_F(MailTest, TokenErrorPassesThroughWithoutARequest) {
  const Err consent = Err::New("graph_interaction");
  auto m = NewMailer([&](const Context&) -> Result<std::string> { return Fail(consent); }, hc);
  EXPECT_EQ(m->SendShareMail(bg, mail), consent);
  // With a name there is no look-up, so this second call shows that the token error also stops the
  // send itself.
  mail.SenderName = "Anna";
  EXPECT_EQ(m->SendShareMail(bg, mail), consent);
  EXPECT_EQ(sp.Count(Route::Me) + sp.Count(Route::SendMail), 0);
}

}  // namespace
}  // namespace zelvo::graph
