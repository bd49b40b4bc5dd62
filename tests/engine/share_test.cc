// Sharing, share links, their deliveries, finishing and revoking, against
// the development service over HTTP.
#include <gtest/gtest.h>

#include "boxes_fixture.h"
#include "engine/serverconn.h"
#include "support/core_matchers.h"
#include "support/matchers.h"
#include "engine_peer.h"

namespace zelvo::engine {
namespace {

using testing::BoxesTest;
using testing::EventRecorder;
using zelvo::testing::HasCode;
using zelvo::testing::HasCodeAndMessage;

// Puts two test doubles under the engine: a clipboard that keeps the copied text or fails on
// request, and a transport that can rewrite the recipient in the service's answers. The fields
// below steer both. The engine's callbacks use them too, so tests and callbacks alike take mu
// around each access.
class Sharing : public BoxesTest {
 protected:
  void SetUp() override {
    BoxesTest::SetUp();
    startEngine([this](Options& o) {
      o.Clipboard = [this](const std::string& text) -> Err {
        std::lock_guard lk(mu);
        if (clipboardFails) return Err::New("klembord bezet");
        clipboard = text;
        return {};
      };
      // Replaces the recipient in the service's box records once asked to.
      o.HTTP = net::Intercept(net::NewCurlTransport(), [this](const Context& ctx, const net::Request& req,
                                                              net::Transport& inner) -> Result<net::Response> {
        // The request reaches the service unaltered and just the answer is changed, so the
        // service's own record keeps the real recipient.
        auto r = inner.RoundTrip(ctx, req);
        std::string fake;
        {
          std::lock_guard lk(mu);
          // Copied under the lock, so that parsing and rebuilding the answer below need not hold
          // it.
          fake = fakeRecipient;
        }
        // The slash after "boxes" limits this to GETs below a single box; a request for the bare
        // list passes unchanged. The manifest lies under the same path and is passed on as it
        // came.
        if (!r || fake.empty() || req.method != "GET" || req.url.find("/api/v1/boxes/") == std::string::npos ||
            req.url.ends_with("/manifest")) {
          return r;
        }
        auto doc = json::Parse(r->Text());
        if (!doc) return r;
        (*doc)["recipientEmail"] = fake;
        std::string body = doc->dump();
        r->body.assign(body.begin(), body.end());
        return r;
      });
    });
  }

  std::mutex mu;
  std::string clipboard;       // guarded by mu
  bool clipboardFails = false;  // guarded by mu
  // While this is empty, answers pass through as the service gave them.
  std::string fakeRecipient;   // guarded by mu
};

// Takes one box through three manifests: one file not listed, then a listed file that does not
// exist, then both real files listed. Share must refuse the first two and accept the third.
TEST_F(Sharing, ShareWaitsUntilEveryFileIsListedAndComplete) {
  core::Box b = newBox();
  std::string listed = upload(b.ID);
  // With false the file reaches the service but gets no manifest entry, hence the state "unlisted"
  // below.
  std::string unlisted = upload(b.ID, false);
  auto d = e->OpenBox(Background(), b.ID);
  ASSERT_OK(d);
  ASSERT_EQ(d->Files.size(), 2u);
  EXPECT_EQ(d->Files[0].State, "complete");
  EXPECT_EQ(d->Files[1].FileID, unlisted);
  EXPECT_EQ(d->Files[1].State, "unlisted");
  EXPECT_EQ(d->Files[1].Size, 12);
  EXPECT_FALSE(d->ReadyToShare);

  // The 1 ms delay is harmless; the rule is there to be counted. fired() gives the hits per rule,
  // so {0} means that no request came to the share route.
  faults(R"([{"route":"share","delayMs":1}])");
  const char* notReady = "Delen kan nog niet: er lopen nog uploads, of er ontbreekt een bestand.";
  EXPECT_THAT(ErrOf(e->Share(Background(), b.ID)), HasCodeAndMessage("not_ready", notReady));
  // A listed file that never arrived.
  std::string missing = *NewUUID();
  auto key = *keys->Get(Background(), b.ID);
  // Adds entries for both IDs past the normal upload path. The first has a complete file behind
  // it, the second has none, which is the state an upload leaves when it stops halfway.
  ASSERT_OK(peer(e).mutate(Background(), conn, b.ID, key, [&](kistcrypto::Manifest& m) {
    m.Files.push_back(entry(unlisted, 12));
    m.Files.push_back(entry(missing, 5));
    return true;
  }));
  EXPECT_EQ(e->OpenBox(Background(), b.ID)->Files[2].State, "interrupted");
  EXPECT_THAT(ErrOf(e->Share(Background(), b.ID)), HasCodeAndMessage("not_ready", notReady));
  // Covers both refusals above: each was decided in the engine, before any share request.
  EXPECT_EQ(fired(), std::vector<int64_t>{0});  // nothing was sent to share

  ASSERT_OK(peer(e).mutate(Background(), conn, b.ID, key, [&](kistcrypto::Manifest& m) {
    std::erase_if(m.Files, [&](const kistcrypto::ManifestFile& f) { return f.ID == missing; });
    return true;
  }));
  // Both manifest changes needed this copy of the key, so it is wiped only after the second.
  Wipe(key.data(), key.size());
  EXPECT_TRUE(e->OpenBox(Background(), b.ID)->ReadyToShare);
  // The service checks the manifest version, file count and recipient sent.
  auto s = e->Share(Background(), b.ID);
  ASSERT_OK(s);
  EXPECT_EQ(s->Status, "shared");
  EXPECT_EQ(s->Key, "present");
}

TEST_F(Sharing, ShareAnnouncesOnceAndSharesOnlyOnce) {
  // Recording starts once the engine has settled, because the exact event lists below would not
  // hold with events from its start mixed in.
  EventRecorder ev(*e, EventRecorder::Start::kAfterSettling);
  core::Box b = newBox();
  upload(b.ID);
  auto s = e->Share(Background(), b.ID);
  ASSERT_OK(s);
  EXPECT_TRUE(s->SharedAt);
  EXPECT_EQ(ev.boxes(3), (std::vector<std::string>{"", b.ID, ""}));

  // Set after the first Share, so the count covers the second call alone. That call must answer
  // from the box's present state and send nothing.
  faults(R"([{"route":"share","delayMs":1}])");
  auto again = e->Share(Background(), b.ID);
  ASSERT_OK(again);
  EXPECT_EQ(again->Status, "shared");
  EXPECT_EQ(again->Key, "present");
  EXPECT_EQ(fired(), std::vector<int64_t>{0});
  newBox();  // its event comes after any the second Share would have sent
  EXPECT_EQ(ev.boxes(4), (std::vector<std::string>{"", b.ID, "", ""}));

  // Being shared already does not excuse a missing key: Share still reports it instead of
  // returning the shared box.
  ASSERT_OK(keys->Remove(Background(), b.ID));
  EXPECT_THAT(ErrOf(e->Share(Background(), b.ID)), HasCode("key_missing"));
}

TEST_F(Sharing, ShareRefusesARecipientTheServiceNamesWrongly) {
  core::Box b = newBox();
  upload(b.ID);
  faults(R"([{"route":"share","delayMs":1}])");
  // In order: two addresses in one field, two @ signs, a display name around the address, and a
  // domain without a dot.
  for (std::string bad : {"bob@example.nl,eve@example.nl", "bob@x@example.nl", "Bob <bob@example.nl>", "bob@examplenl"}) {
    SCOPED_TRACE(bad);
    {
      std::lock_guard lk(mu);
      fakeRecipient = bad;
    }
    EXPECT_THAT(ErrOf(e->Share(Background(), b.ID)),
                HasCodeAndMessage("recipient_changed",
                                  "De server noemt geen geldig adres voor de ontvanger van dit pakket. Er is niets "
                                  "gedeeld. Controleer het pakket in het portaal."));
  }
  // Checked before the last Share, which does reach the service and would raise the count.
  EXPECT_EQ(fired(), std::vector<int64_t>{0});
  {
    std::lock_guard lk(mu);
    fakeRecipient = " Bob@Example.NL ";  // blanks and case do not matter
  }
  EXPECT_OK(e->Share(Background(), b.ID));
}

// The key stands behind the "#", in the part of a URL that HTTP clients do not send to the server.
TEST_F(Sharing, TheLinkIsOriginIdAndKey) {
  core::Box open = newBox();
  EXPECT_THAT(ErrOf(e->ShareLink(Background(), open.ID)),
              HasCodeAndMessage("not_ready", "Dit pakket is (nog) niet gedeeld; er is geen link."));

  core::Box b = sharedBox();
  auto key = *keys->Get(Background(), b.ID);
  std::string keyText = kistcrypto::EncodeKey(key);
  ASSERT_EQ(keyText.size(), 43u);
  auto link = e->ShareLink(Background(), b.ID);
  ASSERT_OK(link);
  // The expected link is built from its parts, with the key taken from the store, so a link with
  // another box's key would fail here.
  EXPECT_EQ(*link, srv.Origin() + "/d/" + b.ID + "#k=" + keyText);
  // The link's key opens the manifest on the service.
  auto back = kistcrypto::DecodeKey(link->substr(link->find("#k=") + 3));
  ASSERT_OK(back);
  // Read through side and not through the engine, so the decryption below proves that the link
  // fits what the service really holds.
  auto sealed = side->Manifest(Background(), b.ID);
  ASSERT_TRUE(sealed && sealed->Found);
  auto m = kistcrypto::DecryptManifest(*back, b.ID, std::span<const uint8_t>(sealed->Bytes));
  ASSERT_OK(m);
  EXPECT_EQ(m->Files.size(), 1u);
  Wipe(key.data(), key.size());
}

// Finishing removes the key, and so the link: only once the link left.
TEST_F(Sharing, FinishShareNeedsADelivery) {
  // deliver is null for the forced case. The loop calls it only when force is false, since calling
  // an empty std::function throws.
  struct Case {
    std::string name;
    std::function<Err(const std::string&)> deliver;
    bool force;
  } cases[] = {
      {"shown", [this](const std::string& id) { return ErrOf(e->ShareLink(Background(), id)); }, false},
      {"copied", [this](const std::string& id) { return e->CopyShareLink(Background(), id); }, false},
      {"forced", nullptr, true},
  };
  const char* unconfirmed =
      "De link is nog niet verstuurd, gekopieerd of getoond. Zonder link kan de ontvanger de bestanden niet openen.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder ev(*e, EventRecorder::Start::kAfterSettling);
    core::Box b = sharedBox();
    if (!c.force) {
      EXPECT_THAT(e->FinishShare(Background(), b.ID, false), HasCodeAndMessage("share_unconfirmed", unconfirmed));
      // The refusal has to come before the key is removed; otherwise the link could no longer be
      // made for the delivery that follows.
      EXPECT_TRUE(hasKey(b.ID));
      ASSERT_OK(c.deliver(b.ID));
    }
    ASSERT_OK(e->FinishShare(Background(), b.ID, c.force));
    EXPECT_FALSE(hasKey(b.ID));
    // The list is the same for all three cases, so neither the refused finish nor the delivery
    // announces a change.
    EXPECT_EQ(ev.boxes(4), (std::vector<std::string>{"", b.ID, "", b.ID}));
    EXPECT_THAT(ErrOf(e->ShareLink(Background(), b.ID)), HasCode("key_missing"));
  }

  // Deliveries are remembered only until the account signs out.
  core::Box b = sharedBox();
  ASSERT_OK(e->ShareLink(Background(), b.ID));
  ASSERT_OK(e->SignOut(Background()));
  ASSERT_OK(e->SignInDev(Background(), testing::kEmail));
  // The code is share_unconfirmed and not key_missing: signing out dropped the memory of the
  // delivery but left the key in place.
  EXPECT_THAT(e->FinishShare(Background(), b.ID, false), HasCode("share_unconfirmed"));

  // An open box has nothing to finish; a revoked one needs no delivery.
  core::Box open = newBox();
  // Force replaces a missing delivery, not a missing share, so even true is refused here.
  EXPECT_THAT(e->FinishShare(Background(), open.ID, true),
              HasCodeAndMessage("not_ready", "Dit pakket is nog niet gedeeld."));
  // Revoked through side, so the engine's own Revoke has not removed the key. The box is still
  // unconfirmed from the step above, which leaves its revoked status as the reason that finishing
  // works without force.
  ASSERT_OK(side->Revoke(Background(), b.ID));
  EXPECT_OK(e->FinishShare(Background(), b.ID, false));
  EXPECT_FALSE(hasKey(b.ID));
}

TEST_F(Sharing, CopyShareLink) {
  core::Box b = sharedBox();
  {
    std::lock_guard lk(mu);
    clipboardFails = true;
  }
  EXPECT_THAT(e->CopyShareLink(Background(), b.ID),
              HasCodeAndMessage("internal", "De link kon niet op het klembord worden gezet."));
  // A copy that failed does not count as a delivery.
  EXPECT_THAT(e->FinishShare(Background(), b.ID, false), HasCode("share_unconfirmed"));
  {
    std::lock_guard lk(mu);
    clipboardFails = false;
  }
  ASSERT_OK(e->CopyShareLink(Background(), b.ID));
  auto link = e->ShareLink(Background(), b.ID);
  ASSERT_OK(link);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(clipboard, *link);
  }

  // Without a clipboard.
  EXPECT_OK(e->Close(Background()));
  zelvo::testing::TempDir other;
  // This engine has its own directory but the same secrets, service and account, so it can reach
  // the box and its key. What it lacks is the Clipboard option.
  auto plain = testing::mustEngine(testing::devOptions(other.path(), srv, secrets));
  ASSERT_OK(plain->Start(Background()));
  ASSERT_OK(plain->SignInDev(Background(), testing::kEmail));
  EXPECT_THAT(plain->CopyShareLink(Background(), b.ID),
              HasCodeAndMessage("internal", "Het klembord is niet beschikbaar."));
  EXPECT_OK(plain->Close(Background()));
}

TEST_F(Sharing, NoShareMailInDevelopment) {
  core::Box b = sharedBox();
  // The comma makes the address malformed, and that is reported before the development mode is.
  // The next address passes the check despite its blanks and capitals, and so gets as far as
  // mail_failed.
  EXPECT_THAT(e->SendShareMail(Background(), b.ID, "bob@example,nl"),
              HasCodeAndMessage("invalid_input", "Het adres van de ontvanger klopt niet."));
  EXPECT_THAT(e->SendShareMail(Background(), b.ID, " Bob@Example.NL "),
              HasCodeAndMessage("mail_failed",
                                "Mailen via Microsoft 365 is niet beschikbaar in de ontwikkelmodus. Kopieer de link."));
  // The failed mail did not count as a delivery either.
  EXPECT_THAT(e->FinishShare(Background(), b.ID, false), HasCode("share_unconfirmed"));
}

TEST_F(Sharing, Revoke) {
  core::Box open = newBox();
  EXPECT_THAT(ErrOf(e->Revoke(Background(), open.ID)), HasCode("not_ready"));  // the service: not shared
  EXPECT_TRUE(hasKey(open.ID));

  // When the key cannot be deleted, the revocation still succeeds, and the returned box says
  // "unknown" where it would otherwise say "missing".
  struct Case {
    std::string name;
    bool removalFails;
    std::string key;
  } cases[] = {{"key removed", false, "missing"}, {"key stays", true, "unknown"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder ev(*e, EventRecorder::Start::kAfterSettling);
    core::Box b = sharedBox();
    ASSERT_OK(e->ShareLink(Background(), b.ID));
    secrets->failDelete = c.removalFails;
    auto r = e->Revoke(Background(), b.ID);
    // Reset before the result is checked, so the failure covers the Revoke call and nothing after
    // it.
    secrets->failDelete = false;
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, "revoked");
    EXPECT_EQ(r->Key, c.key);
    EXPECT_EQ(hasKey(b.ID), c.removalFails);
    // Both cases expect the same events: a failed key removal does not hold back the announcement
    // of the revocation.
    EXPECT_EQ(ev.boxes(5), (std::vector<std::string>{"", b.ID, "", b.ID, ""}));
  }
}

}  // namespace
}  // namespace zelvo::engine
