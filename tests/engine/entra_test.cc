// End to end in the sign-in mode "entra": the development service checks
// signed access tokens, and the engine reaches the Entra, Graph and
// SharePoint stand-ins through its own transport (their real hosts sent to
// loopback). The sign-in goes through the test browser; box keys live in
// the OneDrive app folder; a SharePoint hand-off is described, accepted
// and uploaded through the drive reader; the share mail goes out through
// Graph; a token Graph refuses makes the engine and its jobs wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/entra_standin.h"
#include "auth/harness.h"
#include "base/files.h"
#include "base/random.h"
#include "durizud/handoff.h"
#include "engine/serverconn.h"
#include "graph/graph_standin.h"
#include "jobs_support.h"
#include "kistcrypto/kistcrypto.h"
#include "net/curl_transport.h"
#include "support/core_matchers.h"
#include "engine_peer.h"

namespace zelvo::engine {
namespace {

using namespace std::chrono_literals;
using graph::standin::Route;
using testing::DevServer;
using testing::jobGoneOf;
using testing::sealed;
using testing::stored;
using testing::EventRecorder;
using zelvo::testing::TempDir;

const std::string kClient(auth::testing::kClient);
const std::string kAuthority(auth::testing::kAuthority);
const std::string kAPIScope(auth::testing::kAPIScope);
const std::string kTokenKey = "the signing key the service and the Entra stand-in share";
const std::string kEmail = "ada@contoso.example";
const std::string kName = "Ada Lovelace";
const std::string kTenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";
const std::string kUser = "ada";  // the Graph stand-in's name for her
const std::string kDrive = "b!drive-1";

// Writes the service's key file into `dir`; gives its path.
std::string keyFile(const TempDir& dir) {
  std::string path = dir / "token.key";
  std::ofstream(path, std::ios::binary) << kTokenKey;
  return path;
}

// A token-endpoint answer handing out `token` (a Graph stand-in token).
auth::testing::Answer granted(const std::string& token) {
  json::Ordered o;
  o["token_type"] = "Bearer";
  o["access_token"] = token;
  o["expires_in"] = 3600;
  return {200, json::Encode(o)};
}

std::function<bool(const core::Event&)> jobWaitingFor(const std::string& id, const std::string& reason) {
  return [id, reason](const core::Event& ev) {
    if (ev.Type != "job") return false;
    const auto& j = std::get<core::Job>(ev.Data);
    return j.ID == id && j.State == core::JobState::Waiting && j.Wait == reason;
  };
}

class EntraEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gs.Started());
    ASSERT_TRUE(srv.Start());
    entra.SignAPITokens(kAPIScope, kTokenKey, {kEmail, kName, kTenant});
    // Entra hands out the Graph stand-in's tokens for the two Graph resources.
    graphToken = gs.AddUser(kUser, {kName, kEmail, kEmail});
    filesToken = gs.NewToken(kUser);
    entra.Script("Files.ReadWrite.AppFolder", granted(graphToken), 1000);
    entra.Script("Files.Read.All", granted(filesToken), 1000);
  }
  void TearDown() override {
    if (e) {
      EXPECT_OK(e->Close(Background()));
    }
  }

  // An engine on `dir` against the service, not yet started.
  std::shared_ptr<Engine> newEngine() {
    Options o = testing::testOptions(dir.path());
    o.DefaultServerURL = srv.Origin();
    o.AllowDev = true;  // the service answers on plain http on loopback
    o.HTTP = hc;
    o.OpenBrowser = browser.Opener();
    o.Secrets = secrets;
    Hooks h;
    h.Backoff = 20ms;
    h.MaxBackoff = 100ms;
    h.ConnectBackoff = 20ms;
    auto eng = testing::mustEngine(o, h);
    if (!eng) ADD_FAILURE() << "engine not built";
    return eng;
  }

  // Started and signed in through the browser.
  void signIn() {
    e = newEngine();
    ASSERT_TRUE(e);
    ASSERT_OK(e->Start(Background()));
    Err err = e->SignIn(Background());
    ASSERT_OK(err);
  }

  std::shared_ptr<server> conn() {
    auto c = peer(e).signedIn(Background());
    EXPECT_OK(c);
    return c ? *c : nullptr;
  }

  // A hand-off link to two files put in the drive: "a.txt" (5 bytes) and
  // "b.txt" (4 bytes).
  std::string twoItemLink() {
    gs.PutItem(kDrive, "item-a", {.name = "a.txt", .content = "alpha"});
    gs.PutItem(kDrive, "item-b", {.name = "b.txt", .content = "beta"});
    auto link = durizud::Encode({kDrive, {"item-a", "item-b"}});
    EXPECT_OK(link);
    return link ? *link : "";
  }

  std::optional<std::string> storedKey(const std::string& boxID) { return gs.AppFile(kUser, boxID + ".key"); }

  auth::testing::EntraStandin entra;
  graph::standin::GraphStandin gs;
  std::shared_ptr<net::Transport> hc =
      net::Redirect(net::NewCurlTransport(), {{"https://login.microsoftonline.com", entra.Origin()},
                                              {graph::standin::kGraphOrigin, gs.Origin()},
                                              {graph::standin::kDownloadOrigin, gs.Origin()}});
  auth::testing::Browser browser{hc};
  TempDir keys;
  DevServer srv{{"--auth", "entra", "--entra-client-id", kClient, "--entra-authority", kAuthority,
                 "--entra-api-scope", kAPIScope, "--entra-token-key", keyFile(keys)}};
  TempDir dir, files;
  std::shared_ptr<secret::Store> secrets = secret::NewMemory();
  std::string graphToken, filesToken;
  std::shared_ptr<Engine> e;
};

TEST_F(EntraEngine, SignsInThroughTheBrowserAndKeepsBoxKeysInTheAppFolder) {
  signIn();
  auto s = e->Status(Background());
  ASSERT_OK(s);
  EXPECT_EQ(s->AuthMode, "entra");
  ASSERT_TRUE(s->Account);
  EXPECT_EQ(*s->Account, (core::Account{kEmail, kName, kTenant}));  // as the service read it from the token
  EXPECT_EQ(s->Graph, "ok");
  EXPECT_EQ(browser.Opened(), 1u);
  EXPECT_EQ(browser.WaitURL().rfind("https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/authorize?",
                                    0),
            0u);

  const std::string withKey = testing::newBox(*e, "Offerte");
  ASSERT_FALSE(withKey.empty());
  auto text = storedKey(withKey);
  ASSERT_TRUE(text);
  EXPECT_OK(kistcrypto::DecodeKey(*text));
  // Every key request carried the Graph token, none the service's.
  for (const auto& r : gs.Requests(Route::AppFile)) EXPECT_EQ(r.authorization, "Bearer " + graphToken);

  // A box made past the engine, so its key is nowhere.
  const std::string withoutKey = *NewUUID();
  ASSERT_OK(conn()->api->CreateBox(Background(), withoutKey, "bob@example.nl", Time::Now().Add(48h)));

  auto keyStates = [&]() {
    std::map<std::string, std::string> out;
    auto list = e->ListBoxes(Background());
    EXPECT_OK(list);
    if (list) {
      for (const auto& b : *list) out[b.ID] = b.Key;
    }
    return out;
  };
  EXPECT_EQ(keyStates(), (std::map<std::string, std::string>{{withKey, "present"}, {withoutKey, "missing"}}));
  // The app folder cannot be listed: the list still comes, with the key states unknown.
  gs.Inject(Route::AppList, {403, -1});
  EXPECT_EQ(keyStates(), (std::map<std::string, std::string>{{withKey, "unknown"}, {withoutKey, "unknown"}}));
  EXPECT_EQ(e->Status(Background())->Graph, "ok");  // a refusal of the folder is not one of the token
}

TEST_F(EntraEngine, HandOffIsDescribedAcceptedUploadedSharedAndMailed) {
  signIn();
  EventRecorder rec(*e);
  const std::string box = testing::newBox(*e, "Plannen");
  ASSERT_FALSE(box.empty());
  // Two chunks, so that the drive reader reads it in ranges.
  const std::string plan = testing::contents(kistcrypto::ChunkSize + 1000, 5);
  gs.PutItem(kDrive, "item-plan",
             {.name = "plan.docx", .content = plan, .mimeType = "application/test", .cTag = "\"c:{P},1\""});
  gs.PutItem(kDrive, "item-archive", {.shape = graph::standin::DriveItem::Folder, .name = "Archief"});

  auto link = durizud::Encode({kDrive, {"item-plan", "item-archive"}});
  ASSERT_OK(link);
  auto o = e->OfferURL(Background(), *link);
  ASSERT_OK(o);
  EXPECT_EQ(o->Kind, "sharepoint");
  EXPECT_FALSE(o->Described);

  auto d = e->DescribeOffer(Background(), o->ID);
  ASSERT_OK(d);
  EXPECT_TRUE(d->Described);
  ASSERT_EQ(d->Items.size(), 2u);
  EXPECT_EQ(d->Items[0], (core::OfferItem{0, "plan.docx", static_cast<int64_t>(plan.size()), "", ""}));
  EXPECT_EQ(d->Items[1].Name, "Archief");
  EXPECT_EQ(d->Items[1].Reject, "folder");
  EXPECT_EQ(e->Status(Background())->Files, "granted");

  auto r = e->AcceptOffer(Background(), o->ID, box);
  ASSERT_OK(r);
  EXPECT_EQ(r->Added, 1);
  EXPECT_EQ(r->Skipped, (std::vector<core::Skipped>{{"Archief", "folder"}}));
  ASSERT_EQ(r->Jobs.size(), 1u);
  EXPECT_EQ(r->Jobs[0].Source, "sharepoint");
  EXPECT_EQ(r->Jobs[0].Path, "");
  const std::string fileID = r->Jobs[0].ID;
  ASSERT_TRUE(rec.waitFor(jobGoneOf(fileID, true)));

  // Read from the download host through the drive reader, with the files token for the look-ups.
  EXPECT_GE(gs.Count(Route::Download), 2);
  for (const auto& q : gs.Requests(Route::Item)) EXPECT_EQ(q.authorization, "Bearer " + filesToken);

  auto opened = e->OpenBox(Background(), box);
  ASSERT_OK(opened);
  ASSERT_EQ(opened->Files.size(), 1u);
  EXPECT_EQ(opened->Files[0].Name, "plan.docx");
  EXPECT_EQ(opened->Files[0].Source, "sharepoint");
  EXPECT_EQ(opened->Files[0].State, "complete");
  EXPECT_TRUE(opened->ReadyToShare);

  auto shared = e->Share(Background(), box);
  ASSERT_OK(shared);
  EXPECT_EQ(shared->Status, "shared");
  // Without a delivery the share cannot be finished; the mail is one.
  EXPECT_THAT(e->FinishShare(Background(), box, false), zelvo::testing::HasCode("share_unconfirmed"));
  ASSERT_OK(e->SendShareMail(Background(), box, " Bob@Example.nl "));
  auto mails = gs.Requests(Route::SendMail);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].authorization, "Bearer " + graphToken);
  auto body = json::Parse(mails[0].body);
  ASSERT_OK(body) << mails[0].body;
  const json::Value& msg = (*body)["message"];
  ASSERT_EQ(msg["toRecipients"].size(), 1u);
  EXPECT_EQ(msg["toRecipients"][0]["emailAddress"]["address"], "bob@example.nl");
  // The link is the sixth line of the text: origin, box id and the key of the app folder.
  std::string text = msg["body"]["content"].get<std::string>();
  std::vector<std::string> lines;
  for (size_t at = 0, next; (next = text.find("\r\n", at)) != std::string::npos; at = next + 2) {
    lines.push_back(text.substr(at, next - at));
  }
  ASSERT_GE(lines.size(), 6u) << text;
  const std::string url = lines[5];
  auto keyText = storedKey(box);
  ASSERT_TRUE(keyText);
  EXPECT_EQ(url, srv.Origin() + "/d/" + box + "#k=" + *keyText);
  auto again = e->ShareLink(Background(), box);
  ASSERT_OK(again);
  EXPECT_EQ(*again, url);

  // The key from the link opens what the service holds.
  auto key = kistcrypto::DecodeKey(url.substr(url.find("#k=") + 3));
  ASSERT_OK(key);
  EXPECT_TRUE(stored(srv, box, fileID) == sealed(*key, fileID, plan));
  auto m = conn()->api->Manifest(Background(), box);
  ASSERT_OK(m);
  ASSERT_TRUE(m->Found);
  auto manifest = kistcrypto::DecryptManifest(*key, box, std::span<const uint8_t>(m->Bytes));
  ASSERT_OK(manifest);
  ASSERT_EQ(manifest->Files.size(), 1u);
  EXPECT_EQ(manifest->Files[0].ID, fileID);
  EXPECT_EQ(manifest->Files[0].Name, "plan.docx");

  ASSERT_OK(e->FinishShare(Background(), box, false));
  EXPECT_EQ(storedKey(box), std::nullopt);  // a finished share leaves no key behind
  Wipe(key->data(), key->size());
}

TEST_F(EntraEngine, HandOffWithMissingItemsRejectsThoseAndDescribesTheRest) {
  signIn();
  gs.PutItem(kDrive, "item-a", {.name = "a.txt", .content = "alpha"});
  gs.PutItem(kDrive, "item-c", {.name = "c.txt", .content = "gamma!"});
  // "item-b" and "item-d" are not in the drive: Graph answers 404 for them.
  auto link = durizud::Encode({kDrive, {"item-a", "item-b", "item-c", "item-d"}});
  ASSERT_OK(link);
  auto o = e->OfferURL(Background(), *link);
  ASSERT_OK(o);

  auto d = e->DescribeOffer(Background(), o->ID);
  ASSERT_OK(d);
  EXPECT_TRUE(d->Described);
  EXPECT_EQ(d->Items, (std::vector<core::OfferItem>{{0, "a.txt", 5, "", ""},
                                                    {1, "", 0, "", "not_found"},
                                                    {2, "c.txt", 6, "", ""},
                                                    {3, "", 0, "", "not_found"}}));
  // The description is what the engine keeps, not only what it answered.
  auto all = e->Offers(Background());
  ASSERT_OK(all);
  EXPECT_EQ(*all, std::vector<core::Offer>{*d});
}

TEST_F(EntraEngine, HandOffWhoseLookUpsAllAnswer503IsOfflineAndStaysUndescribed) {
  signIn();
  const std::string link = twoItemLink();
  auto o = e->OfferURL(Background(), link);
  ASSERT_OK(o);

  // Every try of every look-up is refused; Retry-After 0 keeps the drive
  // reader's own retries quick.
  gs.SetHook(Route::Item, [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "0");
    return true;
  });
  auto d = e->DescribeOffer(Background(), o->ID);
  ASSERT_FALSE(d);
  const core::Error* rec = core::AsError(d.error());
  ASSERT_TRUE(rec) << d.error().Text();
  EXPECT_EQ(*rec, (core::Error{"offline",
                               "Microsoft 365 is nu niet bereikbaar of te druk. Probeer het over een paar minuten "
                               "opnieuw.",
                               true}));
  // The offer is left as it came in, so that the page can try again.
  auto all = e->Offers(Background());
  ASSERT_OK(all);
  EXPECT_EQ(*all, std::vector<core::Offer>{*o});

  // And trying again once Graph answers does describe it.
  gs.SetHook(Route::Item, {});
  auto again = e->DescribeOffer(Background(), o->ID);
  ASSERT_OK(again);
  EXPECT_TRUE(again->Described);
  EXPECT_EQ(again->Items[1], (core::OfferItem{1, "b.txt", 4, "", ""}));
}

TEST_F(EntraEngine, HandOffDiscardedWhileItsLookUpsRunIsGoneAndEmitsNothing) {
  signIn();
  EventRecorder rec(*e);
  const std::string link = twoItemLink();
  auto o = e->OfferURL(Background(), link);
  ASSERT_OK(o);

  gs.SetGate(Route::Item, true);
  Result<core::Offer> d = Fail(Err::New("not run"));
  std::jthread describing([&] { d = e->DescribeOffer(Background(), o->ID); });
  const bool held = gs.AwaitInFlight(Route::Item, 2);
  Err discarded = e->DiscardOffer(Background(), o->ID);
  gs.SetGate(Route::Item, false);  // before any assertion, so that the description can end
  describing.join();
  ASSERT_TRUE(held) << "the look-ups never reached Graph";
  ASSERT_OK(discarded);

  ASSERT_FALSE(d);
  EXPECT_THAT(d.error(), zelvo::testing::HasCodeAndMessage(
                             "offer_gone", "Dit aanbod bestaat niet meer. Kies de bestanden opnieuw."));
  auto all = e->Offers(Background());
  ASSERT_OK(all);
  EXPECT_TRUE(all->empty());
  // One more offer as a marker: events arrive in order, so once its event
  // is in, anything the description emitted would be in too.
  auto marker = e->OfferURL(Background(), link);
  ASSERT_OK(marker);
  ASSERT_TRUE(rec.waitFor(testing::offerOf(marker->ID)));
  auto evs = rec.all();
  EXPECT_EQ(std::count_if(evs.begin(), evs.end(), testing::offerOf(o->ID)), 1);  // only its arrival
  EXPECT_EQ(std::count_if(evs.begin(), evs.end(), testing::offerGoneOf(o->ID)), 1);
}

TEST_F(EntraEngine, ARefusedGraphTokenTurnsGraphToInteractionAndJobsWaitForGraph) {
  signIn();
  const std::string box = testing::newBox(*e);
  ASSERT_FALSE(box.empty());
  const std::string path = files / "brief.txt";
  testing::writeFile(path, testing::contents(1000, 2));

  // The service refuses every registration for now, so the upload is still
  // in the queue when the engine closes; the box key is then no longer in
  // memory, and the next engine must fetch it from the app folder.
  testing::setFaults(srv, R"([{"route":"files.register","status":503}])");
  std::string fileID;
  {
    EventRecorder rec(*e);
    auto job = testing::acceptOne(*e, path, box);
    ASSERT_TRUE(job);
    fileID = job->ID;
    ASSERT_TRUE(rec.waitFor(jobWaitingFor(fileID, "offline")));
  }
  ASSERT_OK(e->Close(Background()));
  e.reset();
  testing::clearFaults(srv);
  gs.Revoke(graphToken);  // Graph refuses the token from now on

  e = newEngine();
  ASSERT_TRUE(e);
  EventRecorder rec(*e);
  ASSERT_OK(e->Start(Background()));  // the sign-in is restored from the secret store
  ASSERT_TRUE(rec.waitFor(jobWaitingFor(fileID, "graph")));
  auto s = e->Status(Background());
  ASSERT_TRUE(s->Account);
  EXPECT_EQ(s->Account->Email, kEmail);
  EXPECT_EQ(s->Graph, "interaction");
  auto jobs = e->Jobs(Background());
  ASSERT_OK(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].State, core::JobState::Waiting);
  EXPECT_EQ((*jobs)[0].Wait, "graph");
  ASSERT_TRUE((*jobs)[0].Error);
  EXPECT_EQ((*jobs)[0].Error->Code, "graph_interaction");
  // The status event went out with the change.
  EXPECT_TRUE(rec.waitFor([](const core::Event& ev) {
    return ev.Type == "status" && std::get<core::Status>(ev.Data).Graph == "interaction";
  }));
}

}  // namespace
}  // namespace zelvo::engine
