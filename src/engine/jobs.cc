// The engine's side of the upload queue: the job operations of the page,
// the three services the queue asks of its host, starting a job again
// under a new id, and what happens when a job leaves the queue.
#include <chrono>

#include "api/error.h"
#include "base/files.h"
#include "engine/drive_source.h"
#include "engine/engine.h"
#include "engine/keyguard.h"
#include "engine/serverconn.h"
#include "queue/failure.h"
#include "queue/local_source.h"

namespace zelvo::engine {

namespace {

using namespace std::chrono_literals;

Err notQueued() {
  return core::MakeError(core::code::kNotFound, "Deze upload staat niet (meer) in de wachtrij.", false);
}

Err sharePointUnreadable() {
  return core::MakeError(core::code::kSourceUnreadable, "Het bestand kan niet uit SharePoint worden gelezen.", false);
}

Err sourceMissing(Err cause = {}) {
  return core::MakeError(core::code::kSourceMissing, "Het bestand staat niet meer op die plek.", false,
                         std::move(cause));
}


bool notFound(const Err& err) {
  const api::Error* ae = api::AsError(err);
  return ae && ae->Status == 404;
}

}  // namespace

std::string Engine::modifiedText(const Time& t) { return t.IsZero() ? std::string() : t.FormatMilliUTC(); }

Result<std::vector<core::Job>> Engine::Jobs(const Context&) {
  if (Err e = usable()) return Fail(e);
  return q_->Jobs();
}

Err Engine::PauseJob(const Context&, const std::string& jobID) {
  if (Err e = usable()) return e;
  return q_->Pause(jobID) ? Err() : notQueued();
}

Err Engine::ResumeJob(const Context&, const std::string& jobID) {
  if (Err e = usable()) return e;
  return q_->Resume(jobID) ? Err() : notQueued();
}

Err Engine::PauseAll(const Context&) {
  if (Err e = usable()) return e;
  q_->PauseAll();
  return {};
}

Err Engine::ResumeAll(const Context&) {
  if (Err e = usable()) return e;
  q_->ResumeAll();
  return {};
}

Result<core::Job> Engine::RestartJob(const Context& ctx, const std::string& jobID) {
  if (auto conn = signedIn(ctx); !conn) return Fail(conn.error());
  auto h = q_->Header(jobID);
  if (!h) return Fail(notQueued());
  return restartJob(ctx, *h);
}

Result<core::Job> Engine::restartJob(const Context& ctx, const queue::Header& h) {
  auto conn = signedIn(ctx);
  if (!conn) return Fail(conn.error());
  const std::shared_ptr<server>& srv = *conn;
  auto lock = boxLock(h.BoxID);
  std::lock_guard boxLk(*lock);
  auto k = boxKey(ctx, srv, h.BoxID);
  if (!k) return Fail(k.error());
  scopedKey key(*k);

  queue::Header nh = h;
  nh.Remote.reset();
  std::string modified;
  if (h.Origin == core::FileSource::SharePoint) {
    if (!srv->drive || !h.Remote) return Fail(sharePointUnreadable());
    auto item = srv->drive->Item(ctx, h.Remote->DriveID, h.Remote->ItemID);
    if (!item) return Fail(driveError(item.error()));
    if (item->IsFolder) return Fail(sourceMissing());
    nh.Name = item->Name;
    nh.Size = item->Size;
    nh.Type = item->Type;
    nh.Remote = queue::Remote{h.Remote->DriveID, h.Remote->ItemID, item->Tag};
    modified = modifiedText(item->Modified);
  } else {
    auto src = queue::LocalSource(h.Path);
    if (!src) {
      if (Is(src.error(), fs::ErrNotExist)) return Fail(sourceMissing(src.error()));
      return Fail(
          core::MakeError(core::code::kSourceUnreadable, "Het bestand kan niet worden gelezen.", false, src.error()));
    }
    queue::SourceInfo info = (*src)->Info();
    if (Err e = (*src)->Close()) log_.Debug("bron sluiten", {{"err", e}});
    const int64_t limit = srv->cfg.MaxFileBytes;
    if (limit >= 1 && limit < info.Size) {
      return Fail(core::MakeError(core::code::kLimitExceeded, "Het bestand is nu te groot voor deze server.", false));
    }
    nh.Size = info.Size;
    nh.Type = info.Type;
    nh.Modified = info.Modified.UnixNano();
    nh.Identity = info.Identity;
    modified = modifiedText(info.Modified);
  }

  auto id = newID();
  if (!id) return Fail(fail(id.error()));
  nh.FileID = *id;
  nh.Chunks = kistcrypto::ChunkCount(nh.Size);
  nh.AddedAt = now_().UTC();

  kistcrypto::ManifestFile entry;
  entry.ID = nh.FileID;
  entry.Name = nh.Name;
  entry.Size = nh.Size;
  entry.Source = std::string(core::FileSourceName(nh.Origin));
  entry.Chunks = nh.Chunks;
  entry.Type = nh.Type;
  entry.Modified = modified;
  auto stored = mutate(ctx, srv, h.BoxID, key.get(), [&](kistcrypto::Manifest& m) {
    std::erase_if(m.Files, [&](const kistcrypto::ManifestFile& f) { return f.ID == h.FileID; });
    bool present = false;
    for (const auto& f : m.Files) present = present || f.ID == entry.ID;
    if (!present) m.Files.push_back(entry);
    return true;
  });
  if (!stored) return Fail(stored.error());

  q_->Remove(h.FileID);
  {
    // The caller's context may end now (the queue's run of the old job
    // does, with the removal above); the old file should still go.
    auto [delCtx, cancel] = WithTimeout(Background(), 30s);
    Err del = srv->api->DeleteFile(delCtx, h.BoxID, h.FileID);
    cancel();
    if (del && !notFound(del)) {
      log_.Warn("oude upload niet op te ruimen", {{"boxId", h.BoxID}, {"fileId", h.FileID}, {"err", del}});
    }
  }
  {
    // The removal may just have dropped the cached key with the box's last
    // job; the new job should not have to ask the key store again.
    MutexLock lk(mu_);
    if (account_ && !keys_.contains(h.BoxID)) keys_.emplace(h.BoxID, key.get());
  }
  auto job = q_->Add(nh);
  if (!job) {
    return Fail(core::MakeError(core::code::kInternal, "De upload kon niet opnieuw in de wachtrij worden gezet.", false,
                                job.error()));
  }
  emit(core::event_type::kBoxes, core::BoxChange{h.BoxID});
  return job;
}

void Engine::jobGone(const queue::Header& h, bool done) {
  if (!q_->HasBoxJobs(h.BoxID)) dropKey(h.BoxID);
  if (done) emit(core::event_type::kBoxes, core::BoxChange{h.BoxID});
}

Result<kistcrypto::BoxKey> Engine::BoxKey(const Context& ctx, std::string_view boxID) {
  auto conn = signedIn(ctx);
  if (!conn) return Fail(conn.error());
  const std::string id(boxID);
  // A box's key stays cached while the box has jobs, and it was open when
  // its jobs were added (or when it was last asked here), so the box is
  // asked for once per box and run, not once per file: the answer lists
  // every file of the box, and asking per file made n files cost n² in
  // parsing. A box shared, revoked, expired or deleted since is caught
  // at the file's registration, which the service refuses before any
  // chunk goes out, and the queue drops the job for that answer as it
  // does for ErrBoxGone.
  {
    MutexLock lk(mu_);
    if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  }
  auto box = (*conn)->api->Box(ctx, id);
  if (!box) {
    if (notFound(box.error())) return Fail(queue::ErrBoxGone);
    return Fail(fail(box.error()));
  }
  if (box->Status != core::box_status::kOpen) return Fail(queue::ErrBoxGone);
  auto key = boxKey(ctx, *conn, id);
  if (key) return key;
  const core::Error* rec = core::AsError(key.error());
  if (rec && (rec->Code == core::code::kKeyMissing || rec->Code == core::code::kKeyUnreadable)) {
    return Fail(queue::ErrBoxGone);  // the job can never finish on this device
  }
  return key;
}

Result<std::unique_ptr<queue::Source>> Engine::OpenSource(const Context& ctx, const queue::Header& h) {
  if (h.Origin != core::FileSource::SharePoint) return queue::LocalSource(h.Path);
  auto conn = signedIn(ctx);
  if (!conn) return Fail(conn.error());
  if (!(*conn)->drive || !h.Remote) return Fail(sharePointUnreadable());
  auto src = std::make_unique<driveSource>(*this, (*conn)->drive, h);
  if (Err e = src->Verify(ctx)) return Fail(e);
  return std::unique_ptr<queue::Source>(std::move(src));
}

Err Engine::Restart(const Context& ctx, const queue::Header& h) {
  auto job = restartJob(ctx, h);
  if (!job) return job.error();
  emit(core::event_type::kNotice,
       core::Notice{std::string(core::notice_level::kWarning),
                    {},
                    "Een upload is opnieuw begonnen omdat de voortgang niet meer te controleren was."});
  return {};
}

}  // namespace zelvo::engine
