#include <gtest/gtest.h>

#include "api/error.h"
#include "engine_fixture.h"
#include "graph/drive.h"
#include "graph/frame.h"
#include "graph/keystore.h"
#include "kistcrypto/kistcrypto.h"
#include "queue/source.h"
#include "secret/store.h"
#include "support/core_matchers.h"
#include "net/http.h"
#include "support/matchers.h"
#include "engine_peer.h"

namespace zelvo::engine {
namespace {

using zelvo::testing::HasCode;
using zelvo::testing::IsErr;
using zelvo::testing::TempDir;

struct Want {
  std::string code;
  std::string message;  // empty: not checked
  bool retryable;
};

void expectRecord(const Err& got, const Want& w, const std::string& what) {
  const core::Error* e = core::AsError(got);
  ASSERT_NE(e, nullptr) << what << ": " << got.Text();
  EXPECT_EQ(e->Code, w.code) << what;
  if (!w.message.empty()) {
    EXPECT_EQ(e->Message, w.message) << what;
  }
  EXPECT_EQ(e->Retryable, w.retryable) << what;
}

TEST(Translate, ServiceTable) {
  struct Case {
    int status;
    std::string code;
    Want want;
  };
  const std::string tenantMsg = "Je organisatie is nog niet aangesloten op Zelvo. Kijk op https://zelvo.example hoe je "
                                "organisatie Zelvo kan afnemen, of neem contact op met je eigen beheerder.";
  const Case cases[] = {
      {0, "network", {"offline", "Geen verbinding met de server.", true}},
      {429, "http_429", {"rate_limited", "Te veel verzoeken. Probeer het over een paar minuten opnieuw.", true}},
      {400, "rate_limited", {"rate_limited", "", true}},
      {401, "box_not_open", {"not_signed_in", "De server herkent je niet meer. Log opnieuw in.", false}},
      {404, "tenant_blocked", {"not_found", "Dit pakket of dit bestand bestaat niet (meer).", false}},
      {409, "box_not_open", {"box_not_open", "Dit pakket is al gedeeld, verlopen of ingetrokken.", false}},
      {409, "not_ready", {"not_ready", "Dat kan nu nog niet met dit pakket.", false}},
      {409, "not_shared", {"not_ready", "", false}},
      {409, "recipients_changed", {"recipient_changed", "", false}},
      {412, "version_conflict", {"version_conflict", "Het pakket is op een ander apparaat gewijzigd. Open het opnieuw.", false}},
      {403, "tenant_blocked", {"tenant_blocked", "", false}},
      {403, "tenant_not_admitted", {"tenant_not_admitted", tenantMsg, false}},
      {403, "volume_exceeded", {"volume_exceeded", "", false}},
      {403, "region_required", {"region_required", "", false}},
      {426, "http_426", {"client_outdated", "", false}},
      {400, "client_outdated", {"client_outdated", "", false}},
      {503, "limit_exceeded", {"limit_exceeded", "De limiet van de server is bereikt.", false}},
      {413, "http_413", {"limit_exceeded", "", false}},
      {409, "invalid_parts", {"invalid_input", "De server weigert deze invoer.", false}},
      {400, "something", {"invalid_input", "", false}},
      {502, "http_502", {"server", "De server gaf een fout. Probeer het later opnieuw.", true}},
      {408, "http_408", {"server", "", true}},
      {412, "http_412", {"server", "De server gaf een onverwacht antwoord.", false}},
      {409, "unknown_code", {"server", "De server gaf een onverwacht antwoord.", false}},
      {200, "bad_response", {"server", "De server gaf een onverwacht antwoord.", false}},
  };
  for (const auto& c : cases) {
    Err src = api::MakeError(c.status, c.code);
    Err got = translate(Wrap("stap", src));
    expectRecord(got, c.want, std::to_string(c.status) + " " + c.code);
    EXPECT_THAT(got, IsErr(src));  // the cause stays reachable
  }
}

TEST(Translate, GeneralTable) {
  struct Case {
    std::string name;
    Err in;
    Want want;
  };
  const Case cases[] = {
      {"deadline", DeadlineExceeded, {"offline", "De actie is afgebroken of duurde te lang. Probeer het opnieuw.", true}},
      {"cancel", Wrap("x", Canceled), {"offline", "", true}},
      {"decrypt", Wrap("openen", kistcrypto::ErrDecrypt),
       {"key_unreadable", "De sleutel past niet bij dit pakket, of de inhoudslijst is onleesbaar.", false}},
      {"key", kistcrypto::ErrInvalidKey, {"key_unreadable", "", false}},
      {"manifest", kistcrypto::ErrInvalidManifest, {"key_unreadable", "", false}},
      {"version", kistcrypto::ErrUnknownVersion, {"key_unreadable", "", false}},
      {"too large", kistcrypto::ErrManifestTooLarge,
       {"limit_exceeded", "De inhoudslijst is te groot: er staan te veel bestanden in het pakket.", false}},
      {"secret", Wrap("x", secret::ErrNoSystemStore),
       {"secret_store",
        "Er is geen sleutelopslag van het systeem in deze sessie: geen Secret Service op de D-Bus-sessiebus. "
        "Gebruik Zelvo in een bureaubladsessie, of start er een in deze sessie (bijvoorbeeld "
        "gnome-keyring-daemon binnen dbus-run-session).",
        false}},
      {"secret locked", Wrap("x", secret::ErrLocked),
       {"secret_store", "De sleutelopslag van het systeem is vergrendeld of het ontgrendelen is afgebroken.", false}},
      {"secret refuses", Wrap("x", secret::ErrInvalidName),
       {"secret_store", "De sleutelopslag van het systeem weigert.", false}},
      {"secret nf", secret::ErrNotFound, {"secret_store", "", false}},
      {"proxy wants credentials",
       api::MakeError(0, "network", Err::WithPayload(net::TransportError{56}, net::ErrProxyAuth.Text(), net::ErrProxyAuth)),
       {"offline",
        "De proxy van dit netwerk vraagt om een aanmelding, en daar kan Zelvo niet doorheen. Vraag je beheerder om Zelvo "
        "zonder aanmelding door te laten, of gebruik een ander netwerk.",
        true}},
      {"other", Err::New("boem"), {"internal", "Er ging iets mis. Probeer het opnieuw.", false}},
  };
  for (const auto& c : cases) {
    Err got = translate(c.in);
    expectRecord(got, c.want, c.name);
    EXPECT_THAT(got, IsErr(c.in)) << c.name;
  }
  // A record passes unchanged, wrapping and all.
  Err wrapped = Wrap("stap", core::MakeError("busy", "Bezig.", true));
  EXPECT_EQ(translate(wrapped), wrapped);
  EXPECT_OK(translate(Err()));
}

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    e = testing::mustEngine(testing::testOptions(dir.path()));
    ASSERT_OK(e->Start(Background()));
  }
  void TearDown() override { EXPECT_OK(e->Close(Background())); }
  TempDir dir;
  std::shared_ptr<Engine> e;
};

TEST_F(Tables, KeyStore) {
  struct Case {
    std::string name;
    Err in;
    Want want;
  };
  const Case cases[] = {
      {"no key", graph::ErrNoKey,
       {"key_missing",
        "De sleutel van dit pakket staat niet in je sleutelopslag. Maak het pakket af op het apparaat waar het is "
        "begonnen, of verwijder het.",
        false}},
      {"unreadable", graph::ErrUnreadableKey, {"key_unreadable", "De opgeslagen sleutel van dit pakket is onleesbaar.", false}},
      {"bad key", kistcrypto::ErrInvalidKey, {"key_unreadable", "", false}},
      {"cancel", Canceled, {"offline", "", true}},
      {"kind 2", graph::MakeError(graph::Kind::TokenRefused, 401),
       {"graph_interaction", "Microsoft vraagt je opnieuw aan te melden voor OneDrive en mail.", false}},
      {"kind 1", graph::MakeError(graph::Kind::Unavailable, 503),
       {"key_store", "De sleutelopslag in je OneDrive is niet bereikbaar of weigert. Probeer het opnieuw.", true}},
      {"other", Err::New("x"), {"key_store", "", true}},
      {"record", api::MakeError(0, "network"), {"key_store", "", true}},
  };
  for (const auto& c : cases) expectRecord(peer(e).keyError(c.in), c.want, c.name);
  EXPECT_OK(peer(e).keyError(Err()));
  EXPECT_THAT(peer(e).keyError(core::MakeError("not_found", "Weg.", false)), HasCode("not_found"));
}

TEST_F(Tables, Drive) {
  struct Case {
    std::string name;
    Err in;
    Want want;
  };
  const Case cases[] = {
      {"range", graph::ErrRangeIgnored,
       {"source_unreadable",
        "Het bestand kan niet in delen uit SharePoint worden opgehaald. Download het en voeg het toe vanaf je computer.",
        false}},
      {"kind 1", graph::MakeError(graph::Kind::Unavailable, 0), {"offline", "Microsoft 365 is nu niet bereikbaar of te druk.", true}},
      {"kind 2", graph::MakeError(graph::Kind::TokenRefused, 401),
       {"files_consent", "Microsoft weigert de toegang tot de SharePoint-bestanden. Geef opnieuw toestemming.", false}},
      {"kind 3", graph::MakeError(graph::Kind::Denied, 403),
       {"source_missing", "Het bestand is in SharePoint niet meer te lezen (verwijderd, verplaatst of geen toegang meer).", false}},
      {"kind 4", graph::MakeError(graph::Kind::NotFound, 410), {"source_missing", "", false}},
      {"kind 5", graph::MakeError(graph::Kind::Invalid, 400),
       {"source_unreadable", "Het bestand kan niet uit SharePoint worden gelezen.", true}},
      {"plain", Err::New("x"), {"source_unreadable", "", true}},
      {"deadline", DeadlineExceeded, {"offline", "De actie is afgebroken of duurde te lang. Probeer het opnieuw.", true}},
  };
  for (const auto& c : cases) expectRecord(peer(e).driveError(c.in), c.want, c.name);
  // A changed file becomes the queue's own changed-source error, unchanged.
  EXPECT_EQ(peer(e).driveError(Wrap("lezen", graph::ErrChanged)), queue::ErrSourceChanged);
  EXPECT_OK(peer(e).driveError(Err()));
}

TEST_F(Tables, StatesChangeOnlyWhileSignedIn) {
  std::atomic<int> statuses{0};
  e->Subscribe([&](const core::Event& ev) {
    if (ev.Type != "status") return;
    // The connect loop publishes its own outcome; only a changed
    // Microsoft 365 state would be these calls' doing.
    const auto& s = std::get<core::Status>(ev.Data);
    if (s.Graph != "none" || s.Files != "unknown") statuses++;
  });
  // Nobody signed in: the refusals change neither state nor publish.
  // Their translated errors are not what this test is about.
  Ignore(peer(e).keyError(graph::MakeError(graph::Kind::TokenRefused, 401)), "only the state counts here");
  Ignore(peer(e).driveError(graph::MakeError(graph::Kind::TokenRefused, 401)), "only the state counts here");
  Ignore(peer(e).fail(core::MakeError("files_consent", "x", false)), "only the state counts here");
  auto s = e->Status(Background());
  EXPECT_EQ(s->Graph, "none");
  EXPECT_EQ(s->Files, "unknown");
  EXPECT_OK(e->Close(Background()));  // delivers what was published
  EXPECT_EQ(statuses.load(), 0);
}

}  // namespace
}  // namespace zelvo::engine
