// Shares a box through the real engine against a running development
// service, the way the program does it: sign in, create a box for the
// recipient, offer and accept local files, wait until every upload is done,
// share, and print the share link on standard output (one line). With
// --revoke the box is revoked after sharing, so the link leads nowhere.
//
// Usage: share_box ORIGIN DATA_DIR [--revoke] FILE...
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>

#include "engine/engine.h"
#include "secret/store.h"

namespace zelvo {
namespace {

Err run(const std::string& origin, const std::string& dataDir, bool revoke, const std::vector<std::string>& paths) {
  engine::Options o;
  o.Version = "0.1.2";
  o.DataDir = dataDir;
  o.DefaultServerURL = origin;
  o.AllowDev = true;
  o.Secrets = secret::NewMemory();
  o.Logger = log::Logger::Discard();
  auto made = engine::NewWithHooks({}, std::move(o));
  if (!made) return made.error();
  std::shared_ptr<engine::Engine> e = *made;

  // Jobs that left the queue, done or not, as the engine reports them.
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> done, dropped;
  auto end = e->Subscribe([&](const core::Event& ev) {
    if (ev.Type != core::event_type::kJobGone) return;
    const auto& g = std::get<core::JobGone>(ev.Data);
    std::lock_guard lk(mu);
    (g.Done ? done : dropped).insert(g.ID);
    cv.notify_all();
  });
  auto close = [&](Err err) {
    end();
    if (Err c = e->Close(Background()); c && !err) return c;
    return err;
  };

  if (Err err = e->Start(Background())) return close(Wrap("start", err));
  if (Err err = e->SignInDev(Background(), "anna@zelvo.test")) return close(Wrap("aanmelden", err));
  core::NewBox nb{"bob@example.nl", Time::Now().AddDays(7), "Bestanden voor Bob"};
  auto box = e->CreateBox(Background(), nb);
  if (!box) return close(Wrap("pakket maken", box.error()));
  auto offer = e->OfferPaths(Background(), "dialog", paths);
  if (!offer) return close(Wrap("aanbieden", offer.error()));
  auto added = e->AcceptOffer(Background(), offer->ID, box->ID);
  if (!added) return close(Wrap("aannemen", added.error()));
  if (added->Jobs.size() != paths.size()) return close(Err::New("niet elk bestand is aangenomen"));
  {
    // Uploads end by themselves: done, or dropped with a failure the loop
    // below reports. A failed job stays in the queue, so the engine's job
    // list is looked at on every event as well.
    std::unique_lock lk(mu);
    for (;;) {
      size_t finished = 0;
      for (const auto& j : added->Jobs) finished += done.contains(j.ID) ? 1 : 0;
      if (finished == added->Jobs.size()) break;
      for (const auto& j : added->Jobs) {
        if (dropped.contains(j.ID)) return close(Err::New("upload van " + j.Name + " afgebroken"));
      }
      lk.unlock();
      auto jobs = e->Jobs(Background());
      lk.lock();
      if (jobs) {
        for (const auto& j : *jobs) {
          if (j.State == core::JobState::Failed) return close(Err::New("upload van " + j.Name + " mislukt"));
        }
      }
      cv.wait_for(lk, std::chrono::seconds(1));
    }
  }
  auto shared = e->Share(Background(), box->ID);
  if (!shared) return close(Wrap("delen", shared.error()));
  auto link = e->ShareLink(Background(), box->ID);
  if (!link) return close(Wrap("link", link.error()));
  if (revoke) {
    auto r = e->Revoke(Background(), box->ID);
    if (!r) return close(Wrap("intrekken", r.error()));
  }
  std::cout << *link << std::endl;
  return close({});
}

}  // namespace
}  // namespace zelvo

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: share_box ORIGIN DATA_DIR [--revoke] FILE...\n";
    return 2;
  }
  std::vector<std::string> paths;
  bool revoke = false;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--revoke") {
      revoke = true;
    } else {
      paths.push_back(a);
    }
  }
  if (zelvo::Err e = zelvo::run(argv[1], argv[2], revoke, paths)) {
    std::cerr << "share_box: " << e.Text() << "\n";
    return 1;
  }
  return 0;
}
