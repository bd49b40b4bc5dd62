// Accepting an offer into a box: the files are checked again, what the box
// already holds is left out, interrupted uploads of the same files begin
// again, the new entries go into the manifest and one job per file into
// the queue.
#include <map>
#include <set>

#include "base/unicode.h"
#include "api/error.h"
#include "base/files.h"
#include "engine/engine.h"
#include "engine/keyguard.h"
#include "engine/serverconn.h"
#include "queue/local_source.h"

namespace zelvo::engine {

namespace {

// One file about to be added.
struct candidate {
  std::string name;
  int64_t size = 0;
  std::string kind;      // media type; may be empty
  std::string modified;  // as manifest text
  queue::Header header;  // Origin, Modified, Path and Remote set
};

// One accepted file.
struct fresh {
  kistcrypto::ManifestFile entry;
  candidate c;
};

bool sameFile(const kistcrypto::ManifestFile& f, const candidate& c) {
  return f.Name == c.name && f.Size == c.size && f.Modified == c.modified;
}


std::string openFailure(const Err& err) {
  if (Is(err, fs::ErrNotExist)) return std::string(core::reject_reason::kNotFound);
  if (Is(err, fs::ErrPermission)) return std::string(core::reject_reason::kNoAccess);
  return std::string(core::reject_reason::kUnreadable);
}

// The offer's files looked at again: what can no longer be read, or has
// grown past the service's limit (0: none), is skipped with its reason.
// `modifiedText` writes a time as the manifest holds it.
std::vector<candidate> checkAgain(const offer& o, int64_t limit, core::AddResult& res, const log::Logger& log,
                                  std::string (*modifiedText)(const Time&)) {
  std::vector<candidate> cands;
  for (const auto& item : o.view.Items) {
    if (!item.Reject.empty()) {
      res.Skipped.push_back({item.Name, item.Reject});
      continue;
    }
    candidate c;
    if (o.view.Kind == core::offer_kind::kSharePoint) {
      const auto i = static_cast<size_t>(item.Index);
      if (item.Index < 0 || i >= o.remote.size() || i >= o.handoff.ItemIDs.size()) {
        res.Skipped.push_back({item.Name, std::string(core::reject_reason::kUnreadable)});
        continue;
      }
      const graph::Item& r = o.remote[i];
      c.name = r.Name;
      c.size = r.Size;
      c.kind = r.Type;
      c.modified = modifiedText(r.Modified);
      c.header.Origin = core::FileSource::SharePoint;
      c.header.Remote = queue::Remote{o.handoff.DriveID, o.handoff.ItemIDs[i], r.Tag};
    } else {
      auto src = queue::LocalSource(item.Path);
      if (!src) {
        res.Skipped.push_back({item.Name, openFailure(src.error())});
        continue;
      }
      queue::SourceInfo info = (*src)->Info();
      if (Err e = (*src)->Close()) log.Debug("bron sluiten", {{"err", e}});
      if (limit > 0 && info.Size > limit) {
        res.Skipped.push_back({info.Name, std::string(core::reject_reason::kTooLarge)});
        continue;
      }
      c.name = info.Name;
      c.size = info.Size;
      c.kind = info.Type;
      c.modified = modifiedText(info.Modified);
      c.header.Origin = core::FileSource::Local;
      c.header.Path = item.Path;
      c.header.Modified = info.Modified.UnixNano();
      c.header.Identity = info.Identity;
    }
    cands.push_back(std::move(c));
  }
  return cands;
}

// The box's files the service holds whole.
std::set<std::string> completeFiles(const auto& files) {
  std::set<std::string> out;
  for (const auto& f : files) {
    if (f.Status == core::file_state::kComplete) out.insert(f.FileID);
  }
  return out;
}

// The box's jobs that still upload (neither failed nor paused).
std::set<std::string> runningJobs(const std::vector<core::Job>& jobs, const std::string& boxID) {
  std::set<std::string> out;
  for (const auto& j : jobs) {
    if (j.BoxID == boxID && j.State != core::JobState::Failed && j.State != core::JobState::Paused) {
      out.insert(j.ID);
    }
  }
  return out;
}

// Where the accepted files go: their box, and the service and account of
// their jobs.
struct destination {
  std::string boxID, server, account;
};

// The candidates that become entries of the box, each with its job's
// header; a name the box already holds is skipped as a duplicate unless it
// is the same file as an interrupted upload, whose id goes into `restart`.
Result<std::vector<fresh>> freshEntries(std::vector<candidate>& cands, const kistcrypto::Manifest& manifest,
                                        const std::set<std::string>& complete, const std::set<std::string>& running,
                                        std::set<std::string>& restart, core::AddResult& res, const destination& to,
                                        const std::function<Time()>& now) {
  std::vector<fresh> fr;
  // Each name's normal form once, with the box's files of that name in
  // manifest order: comparing every candidate with every file made
  // thousands of files cost millions of normalisations.
  std::map<std::string, std::vector<const kistcrypto::ManifestFile*>, std::less<>> byName;
  for (const auto& mf : manifest.Files) byName[NameKey(mf.Name)].push_back(&mf);
  std::set<std::string, std::less<>> takenNames;  // of the fresh entries so far
  for (auto& c : cands) {
    // A box holds each name once, names compared as they look (in one
    // normal form): a second file of a name is left out, whatever it holds,
    // unless it is the same file as an interrupted upload of that name,
    // which then begins again.
    const std::string key = NameKey(c.name);
    bool exists = false;
    std::string target;
    if (auto same = byName.find(key); same != byName.end()) {
      for (const kistcrypto::ManifestFile* mf : same->second) {
        if (restart.contains(mf->ID)) continue;
        exists = true;
        if (sameFile(*mf, c) && target.empty() && !complete.contains(mf->ID) && !running.contains(mf->ID)) {
          target = mf->ID;
        }
      }
    }
    if (takenNames.contains(key) || (target.empty() && exists)) {
      res.Skipped.push_back({c.name, std::string(core::skip_reason::kDuplicate)});
      continue;
    }
    auto id = newID();
    if (!id) return Fail(id.error());
    if (!target.empty()) {
      restart.insert(target);
      ++res.Restarted;
    } else {
      ++res.Added;
    }
    fresh f;
    f.entry.ID = *id;
    f.entry.Name = c.name;
    f.entry.Size = c.size;
    f.entry.Source = std::string(core::FileSourceName(c.header.Origin));
    f.entry.Chunks = kistcrypto::ChunkCount(c.size);
    f.entry.Type = c.kind;
    f.entry.Modified = c.modified;
    queue::Header& h = c.header;
    h.V = 1;
    h.FileID = *id;
    h.BoxID = to.boxID;
    h.Server = to.server;
    h.Account = to.account;
    h.Name = c.name;
    h.Size = c.size;
    h.Chunks = f.entry.Chunks;
    h.Type = c.kind;
    h.AddedAt = now().UTC();
    f.c = std::move(c);
    fr.push_back(std::move(f));
    takenNames.insert(key);
  }
  return fr;
}

}  // namespace

Result<core::AddResult> Engine::AcceptOffer(const Context& ctx, const std::string& offerID, const std::string& boxID) {
  auto conn = signedIn(ctx);
  if (!conn) return Fail(conn.error());
  const std::shared_ptr<server>& srv = *conn;
  if (Err e = checkID(boxID)) return Fail(e);

  auto o = takeOffer(offerID, take::leave);
  if (o && o->view.Kind == core::offer_kind::kSharePoint && !o->view.Described) {
    if (auto d = DescribeOffer(ctx, offerID); !d) return Fail(d.error());
    o = takeOffer(offerID, take::leave);
  }
  if (!o) {
    return Fail(
        core::MakeError(core::code::kOfferGone, "Dit aanbod bestaat niet meer. Kies de bestanden opnieuw.", false));
  }

  std::string account;
  int64_t limit = 0;
  {
    MutexLock lk(mu_);
    if (!account_) return Fail(core::MakeError(core::code::kNotSignedIn, "Je bent niet ingelogd.", false));
    account = account_->TenantID + "/" + account_->Email;
    limit = srv_ ? srv_->cfg.MaxFileBytes : 0;
  }

  auto lock = boxLock(boxID);
  std::lock_guard boxLk(*lock);
  auto k = boxKey(ctx, srv, boxID);
  if (!k) return Fail(k.error());
  scopedKey key(*k);
  auto lb = load(ctx, srv, boxID, key.get());
  if (!lb) return Fail(lb.error());
  if (lb->box.Status != core::box_status::kOpen) {
    return Fail(core::MakeError(core::code::kBoxNotOpen, "Dit pakket is al gedeeld, verlopen of ingetrokken.", false));
  }

  core::AddResult res;
  std::vector<candidate> cands = checkAgain(*o, limit, res, log_, &Engine::modifiedText);

  const std::set<std::string> complete = completeFiles(lb->box.Files);
  const std::set<std::string> running = runningJobs(q_->Jobs(), boxID);
  std::set<std::string> restart;
  auto made = freshEntries(cands, lb->manifest, complete, running, restart, res,
                           destination{boxID, srv->origin, account}, now_);
  if (!made) return Fail(fail(made.error()));
  std::vector<fresh>& fr = *made;

  if (!fr.empty()) {
    // Removed before the manifest is stored: should storing fail, those
    // entries stay as interrupted uploads without a job, which the next
    // acceptance of the same files begins again.
    for (const auto& id : restart) q_->Remove(id);
    auto stored = mutate(ctx, srv, boxID, key.get(), [&](kistcrypto::Manifest& m) {
      const size_t before = m.Files.size();
      std::erase_if(m.Files, [&](const kistcrypto::ManifestFile& f) { return restart.contains(f.ID); });
      bool changed = m.Files.size() != before;
      for (const auto& f : fr) {
        bool present = false;
        for (const auto& e : m.Files) present = present || e.ID == f.entry.ID;
        if (present) continue;
        m.Files.push_back(f.entry);
        changed = true;
      }
      return changed;
    });
    if (!stored) return Fail(stored.error());

    for (const auto& id : restart) {
      Err del = srv->api->DeleteFile(ctx, boxID, id);
      const api::Error* ae = api::AsError(del);
      if (del && !(ae && ae->Status == 404)) {
        log_.Warn("onderbroken upload niet op te ruimen", {{"boxId", boxID}, {"fileId", id}, {"err", del}});
      }
    }
    {
      MutexLock lk(mu_);
      if (account_ && !keys_.contains(boxID)) keys_.emplace(boxID, key.get());
    }
    // All at once: the job files of a batch share their folder flushes.
    std::vector<queue::Header> headers;
    headers.reserve(fr.size());
    for (const auto& f : fr) headers.push_back(f.c.header);
    auto jobs = q_->AddAll(std::move(headers));
    for (size_t k = 0; k < fr.size(); ++k) {
      if (jobs[k]) {
        res.Jobs.push_back(std::move(*jobs[k]));
        continue;
      }
      log_.Warn("upload niet in de wachtrij te zetten", {{"fileId", fr[k].entry.ID}, {"err", jobs[k].error()}});
      res.Skipped.push_back({fr[k].c.name, std::string(core::reject_reason::kUnreadable)});
    }
  }

  if (takeOffer(offerID, take::remove)) emit(core::event_type::kOfferGone, core::OfferGone{offerID});
  emit(core::event_type::kBoxes, core::BoxChange{boxID});
  return res;
}

}  // namespace zelvo::engine
