// Reading and changing a box's manifest under the service's version
// numbers, and what the user sees of a box: the state of every file and
// whether the box can be shared.
#include <map>
#include <set>

#include "api/error.h"
#include "engine/engine.h"
#include "engine/serverconn.h"

namespace zelvo::engine {

namespace {

// Other devices and the service's pages may write the manifest between our
// read and our store; after this many refusals in a row we give up.
constexpr int kMutateAttempts = 6;

// mutate builds its copy from this too, so what it stores starts out with V at 1, whatever the
// manifest it read had there.
kistcrypto::Manifest emptyManifest() {
  kistcrypto::Manifest m;
  m.V = 1;
  return m;
}

// detail counts jobs in these states, and a single one keeps the box from being ready to share. A
// job in a state not named here does not hold the box back by itself.
bool activeState(core::JobState s) {
  using core::JobState;
  return s == JobState::Queued || s == JobState::Waiting || s == JobState::Verifying || s == JobState::Uploading ||
         s == JobState::Finishing;
}

// The plaintext size of a file the service lists: its ciphertext without
// one tag per chunk, 0 when that is not positive (or the numbers the
// service sent do not fit).
int64_t plainSize(const api::File& f) {
  // Both numbers come from the service, so the builtins test for overflow where plain signed
  // arithmetic would be undefined. If a tag took 16 bytes, 3 chunks in 1048 bytes of ciphertext
  // would give 1048 - 48 = 1000.
  int64_t tags = 0, size = 0;
  if (__builtin_mul_overflow(f.Chunks, static_cast<int64_t>(kistcrypto::TagSize), &tags)) return 0;
  if (__builtin_sub_overflow(f.CipherSize, tags, &size)) return 0;
  return size > 0 ? size : 0;
}

}  // namespace

// A box without a stored manifest counts as an empty one at version 0, and mutate passes that 0 to
// PutManifest as the version it expects to replace.
Result<versionedManifest> Engine::loadManifest(const Context& ctx, const std::shared_ptr<server>& srv,
                                               const std::string& boxID, const kistcrypto::BoxKey& key) {
  auto sealed = srv->api->Manifest(ctx, boxID);
  if (!sealed) return Fail(fail(sealed.error()));
  if (!sealed->Found) return versionedManifest{emptyManifest(), 0};
  auto m = kistcrypto::DecryptManifest(key, boxID, std::span<const uint8_t>(sealed->Bytes));
  if (!m) return Fail(fail(m.error()));
  return versionedManifest{std::move(*m), sealed->Version};
}

// Two separate requests: a file registered or an entry stored between them shows up in one answer
// and not in the other. detail compares the two by file id.
Result<loadedBox> Engine::load(const Context& ctx, const std::shared_ptr<server>& srv, const std::string& boxID,
                               const kistcrypto::BoxKey& key) {
  auto box = srv->api->Box(ctx, boxID);
  if (!box) return Fail(fail(box.error()));
  auto m = loadManifest(ctx, srv, boxID, key);
  if (!m) return Fail(m.error());
  return loadedBox{std::move(*box), std::move(m->manifest), m->version};
}

// The change runs again on a newly read manifest after each refusal, so it must bear repetition;
// restartJob, for one, looks whether its entry is present before adding it. When the change
// returns false nothing is stored and the manifest comes back as read.
Result<versionedManifest> Engine::mutate(const Context& ctx, const std::shared_ptr<server>& srv,
                                         const std::string& boxID, const kistcrypto::BoxKey& key,
                                         const manifestChange& change) {
  Err refused;
  for (int attempt = 0; attempt < kMutateAttempts; ++attempt) {
    auto current = loadManifest(ctx, srv, boxID, key);
    if (!current) return current;
    kistcrypto::Manifest copy = emptyManifest();
    copy.Description = current->manifest.Description;
    copy.Message = current->manifest.Message;
    copy.Files = current->manifest.Files;
    if (!change(copy)) return current;
    auto sealed = kistcrypto::EncryptManifest(key, boxID, copy);
    if (!sealed) return Fail(fail(sealed.error()));
    auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sealed->data()), sealed->size());
    auto version = srv->api->PutManifest(ctx, boxID, bytes, current->version);
    if (version) return versionedManifest{std::move(copy), *version};
    const api::Error* ae = api::AsError(version.error());
    // Only 412, precondition failed, means that the version sent along is outdated. Any other
    // failure, also one that is no api::Error, ends the loop at once.
    if (!ae || ae->Status != 412) return Fail(fail(version.error()));
    refused = version.error();  // changed since we read it: read it again at once
  }
  return Fail(core::MakeError(core::code::kVersionConflict,
                              "De inhoudslijst wordt elders steeds gewijzigd. Open het pakket opnieuw.", false, refused));
}

core::Box Engine::boxOf(const api::Box& b, const core::KeyState& key) {
  core::Box out;
  out.ID = b.ID;
  out.Status = b.Status;
  out.RecipientEmail = b.RecipientEmail;
  out.ExpiresAt = b.ExpiresAt;
  out.CreatedAt = b.CreatedAt;
  out.SharedAt = b.SharedAt;
  out.FileCount = b.FileCount;
  out.TotalBytes = b.TotalBytes;
  out.ManifestVersion = b.ManifestVersion;
  out.Key = key;
  return out;
}

// Joins the manifest, the service's file list and the queue by file id. A job goes by the id of
// its file, which is why manifest ids can be looked up among the jobs.
core::BoxDetail Engine::detail(const core::KeyState& key, const loadedBox& lb) {
  std::map<std::string, const api::File*> listed;
  // The map points into lb.box.Files, so it may not outlive lb. Of two files with the same id the
  // first counts.
  for (const auto& f : lb.box.Files) listed.emplace(f.FileID, &f);

  std::set<std::string> jobs;
  int64_t active = 0;
  if (q_) {
    for (const auto& j : q_->Jobs()) {
      if (j.BoxID != lb.box.ID) continue;
      jobs.insert(j.ID);
      if (activeState(j.State)) ++active;
    }
  }

  core::BoxDetail d;
  static_cast<core::Box&>(d) = boxOf(lb.box, key);
  d.Description = lb.manifest.Description;
  bool allComplete = true;
  std::set<std::string> named;
  for (const auto& mf : lb.manifest.Files) {
    named.insert(mf.ID);
    core::BoxFile f;
    f.FileID = mf.ID;
    f.Name = mf.Name;
    f.Size = mf.Size;
    f.Source = mf.Source;
    // An empty or unparsable time leaves f.Modified at its default and does not fail the box.
    if (!mf.Modified.empty()) {
      if (auto t = Time::Parse(mf.Modified)) f.Modified = *t;
    }
    auto it = listed.find(mf.ID);
    // The order decides: complete at the service wins over a job that is still in the queue, and a
    // job in whatever state wins over interrupted.
    if (it != listed.end() && it->second->Status == core::file_state::kComplete) {
      f.State = std::string(core::file_state::kComplete);
    } else if (jobs.contains(mf.ID)) {
      f.State = std::string(core::file_state::kUploading);
      f.JobID = mf.ID;
    } else {
      f.State = std::string(core::file_state::kInterrupted);
    }
    if (f.State != core::file_state::kComplete) allComplete = false;
    d.Files.push_back(std::move(f));
  }
  bool unlisted = false;
  for (const auto& sf : lb.box.Files) {
    if (named.contains(sf.FileID)) continue;
    // The manifest holds the names, so a file that only the service knows is shown without one,
    // after the named files, and it blocks sharing.
    unlisted = true;
    core::BoxFile f;
    f.FileID = sf.FileID;
    f.Size = plainSize(sf);
    f.Source = std::string(core::FileSourceName(core::FileSource::Local));
    f.State = std::string(core::file_state::kUnlisted);
    d.Files.push_back(std::move(f));
  }
  // Comparing the counts catches what the other tests let through: two manifest entries with the
  // same id both match one listed, complete file and leave nothing unlisted, yet 2 is not 1. The
  // active count also covers jobs whose file is absent from the manifest.
  d.ReadyToShare = lb.box.Status == core::box_status::kOpen && !lb.manifest.Files.empty() && allComplete &&
                   !unlisted && active == 0 && lb.manifest.Files.size() == lb.box.Files.size();
  return d;
}

}  // namespace zelvo::engine
