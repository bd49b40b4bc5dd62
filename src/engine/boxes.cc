// The box operations: listing, creating, opening, describing, pruning and
// deleting boxes, and removing box keys that are no longer needed.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "api/error.h"
#include "base/strings.h"
#include "engine/address.h"
#include "engine/engine.h"
#include "engine/keyguard.h"
#include "engine/serverconn.h"
#include "graph/frame.h"

namespace zelvo::engine {

namespace {

using namespace std::chrono_literals;

// Compared with the trimmed, lower-case address and counted in bytes, not characters.
constexpr size_t kMaxRecipientBytes = 254;
constexpr size_t kMaxDescriptionBytes = 2000;
constexpr int kCreateAttempts = 3;
// Multiplied by the number of the try just made: three tries have pauses of 300 ms and 600 ms
// between them, and none follows the last.
constexpr Duration kCreatePause = 300ms;
// Keys are stored before their box is created; a key of a box the service
// does not know is left alone this long, so that a creation in progress
// (here or on another device) keeps its key.
constexpr Duration kLeftoverKeyAge = 1h;

Err invalid(std::string message) { return core::MakeError(core::code::kInvalidInput, std::move(message), false); }

// False when the error carries no api::Error, so the 404 checks below accept nothing but an actual
// status from the service.
bool isStatus(const Err& err, int status) {
  const api::Error* e = api::AsError(err);
  return e && e->Status == status;
}

}  // namespace

// Joins two lists: the boxes as the service gives them, in its order, and the ids in the key
// store. Only a failure of the first fails the call.
Result<std::vector<core::Box>> Engine::ListBoxes(const Context& ctx) {
  auto srv = signedIn(ctx);
  if (!srv) return Fail(srv.error());
  auto boxes = (*srv)->api->ListBoxes(ctx);
  if (!boxes) return Fail(fail(boxes.error()));
  auto stored = (*srv)->keys->List(ctx);
  std::set<std::string> have;
  if (stored) {
    for (const auto& k : *stored) have.insert(k.BoxID);
  } else {
    // Its effects on the Microsoft 365 state count; the list does not fail.
    Err e = keyError(stored.error());
    log_.Warn("sleutels niet te lijsten", {{"err", e}});
  }
  std::vector<core::Box> out;
  out.reserve(boxes->size());
  for (const auto& b : *boxes) {
    // When the key store could not be listed, each box gets kUnknown. Reporting kMissing instead
    // would tell the user that keys are lost while they may well be there.
    std::string_view key = !stored                ? core::key_state::kUnknown
                           : have.contains(b.ID) ? core::key_state::kPresent
                                                 : core::key_state::kMissing;
    out.push_back(boxOf(b, std::string(key)));
  }
  return out;
}

// Checks the input first, then stores the key, creates the box and last writes the description
// into the manifest. Up to the creation a failure fails the call; after it the box exists and is
// returned, whatever becomes of the description.
Result<core::Box> Engine::CreateBox(const Context& ctx, const core::NewBox& nb) {
  auto srv = signedIn(ctx);
  if (!srv) return Fail(srv.error());
  const std::string recipient = LowerASCII(TrimSpace(nb.RecipientEmail));
  if (recipient.size() > kMaxRecipientBytes || !validRecipient(recipient)) {
    return Fail(invalid("Vul een geldig e-mailadres van de ontvanger in."));
  }
  const Time now = now_();
  // Written as a negated "later than", so an expiry equal to the present moment is refused too.
  if (!(nb.ExpiresAt > now)) return Fail(invalid("De verloopdatum moet in de toekomst liggen."));
  const int64_t maxDays = (*srv)->cfg.MaxExpiryDays;
  // A MaxExpiryDays below 1 sets no upper limit here. With 30, an expiry of exactly now plus 30
  // days still passes and anything later is refused.
  if (maxDays >= 1 && nb.ExpiresAt > now.AddDays(maxDays)) {
    return Fail(invalid("De verloopdatum ligt te ver in de toekomst."));
  }

  // The id is chosen here and not by the service, so the key can be stored under it before the box
  // exists, and a repeated creation request names the same box.
  auto id = newID();
  if (!id) return Fail(fail(id.error()));
  auto generated = kistcrypto::GenerateBoxKey();
  if (!generated) return Fail(fail(generated.error()));
  scopedKey key(*generated);

  // The key first: a box whose key was lost could never be shared.
  if (Err e = (*srv)->keys->Put(ctx, *id, key.bytes())) return Fail(keyError(e));
  auto created = createRemote(ctx, *srv, *id, recipient, nb.ExpiresAt);
  if (!created) return Fail(created.error());
  core::Box out = boxOf(*created, std::string(core::key_state::kPresent));

  const std::string description(TrimSpace(nb.Description));
  if (!description.empty()) {
    auto lock = boxLock(*id);
    Result<versionedManifest> m;
    {
      // The box lock covers just the manifest change and is released before any event goes out.
      std::lock_guard lk(*lock);
      m = mutate(ctx, *srv, *id, key.get(), [&](kistcrypto::Manifest& man) {
        man.Description = description;
        return true;
      });
    }
    if (m) {
      // `out` was built from the answer to the creation, before the manifest was written, so its
      // version has to be brought up to date.
      out.ManifestVersion = m->version;
    } else {
      // A warning instead of an error, because a failed call would suggest that there is no box.
      // An error without a core::Error record gets the internal code.
      const core::Error* rec = core::AsError(m.error());
      core::Notice n;
      n.Level = std::string(core::notice_level::kWarning);
      n.Code = rec ? rec->Code : std::string(core::code::kInternal);
      n.Message = "Het pakket is aangemaakt, maar de omschrijving kon niet worden opgeslagen.";
      emit(core::event_type::kNotice, n);
    }
  }
  // Without a box id, as in DeleteBox: the list itself changed. Changes inside one box name that
  // box.
  emit(core::event_type::kBoxes, core::BoxChange{});
  return out;
}

// Tries the creation up to three times and, if no try succeeds, asks for the box by its id. A box
// that is found counts as created, which covers a first try whose answer got lost and a second one
// that was refused.
Result<api::Box> Engine::createRemote(const Context& ctx, const std::shared_ptr<server>& srv,
                                      const std::string& boxID, const std::string& recipient,
                                      const Time& expiresAt) {
  Err last;
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    auto b = srv->api->CreateBox(ctx, boxID, recipient, expiresAt);
    if (b) return b;
    last = b.error();
    const api::Error* e = api::AsError(last);
    // An error that is not a transient api::Error ends the tries at once and goes straight to the
    // lookup below.
    if (!e || !e->Transient() || attempt == kCreateAttempts) break;
    // A cancelled context ends the pause early; the next try then fails at once with it.
    Ignore(ctx.Sleep(kCreatePause * attempt), "the next try reports a cancellation");
  }
  // The request may have reached the service even though its answer did not
  // reach us: the box itself tells.
  auto found = srv->api->Box(ctx, boxID);
  if (found) return found;
  // Only a 404 shows that the box does not exist and its key can go. After another failure the box
  // may be there, so the key stays; CleanupKeys removes it later if the box turns out to be
  // unknown.
  if (isStatus(found.error(), 404)) {
    if (Err e = srv->keys->Remove(ctx, boxID)) {
      log_.Warn("sleutel van een niet-aangemaakt pakket niet te verwijderen", {{"boxId", boxID}, {"err", e}});
    }
  }
  // The creation's error is reported, not that of the lookup, since it tells why there is no box.
  return Fail(fail(last));
}

Result<core::BoxDetail> Engine::OpenBox(const Context& ctx, const std::string& boxID) {
  auto srv = signedIn(ctx);
  if (!srv) return Fail(srv.error());
  if (Err e = checkID(boxID)) return Fail(e);
  return openBox(ctx, *srv, boxID);
}

// Takes no box lock itself: SetDescription and RemoveFile call it while they hold the lock,
// OpenBox without it.
Result<core::BoxDetail> Engine::openBox(const Context& ctx, const std::shared_ptr<server>& srv,
                                        const std::string& boxID) {
  auto k = boxKey(ctx, srv, boxID);
  if (!k) {
    const core::Error* rec = core::AsError(k.error());
    if (rec && rec->Code == core::code::kKeyMissing) {
      // A finished share has no key any more: still show the box.
      auto b = srv->api->Box(ctx, boxID);
      if (!b) return Fail(fail(b.error()));
      // An open box without its key remains an error, because its manifest cannot be read and it
      // still needs that key. For other states the detail holds just the service's fields, with
      // the rest left at its defaults.
      if (b->Status != core::box_status::kOpen) {
        core::BoxDetail d;
        static_cast<core::Box&>(d) = boxOf(*b, std::string(core::key_state::kMissing));
        return d;
      }
    }
    return Fail(k.error());
  }
  scopedKey key(*k);
  auto lb = load(ctx, srv, boxID, key.get());
  if (!lb) return Fail(lb.error());
  return detail(std::string(core::key_state::kPresent), *lb);
}

Result<core::BoxDetail> Engine::SetDescription(const Context& ctx, const std::string& boxID,
                                               const std::string& description) {
  auto srv = signedIn(ctx);
  if (!srv) return Fail(srv.error());
  if (Err e = checkID(boxID)) return Fail(e);
  // An empty text is accepted and clears the description, whereas CreateBox writes nothing for
  // one.
  const std::string text(TrimSpace(description));
  if (text.size() > kMaxDescriptionBytes) return Fail(invalid("De omschrijving is te lang."));

  auto lock = boxLock(boxID);
  std::lock_guard lk(*lock);
  auto k = boxKey(ctx, *srv, boxID);
  if (!k) return Fail(k.error());
  scopedKey key(*k);
  auto m = mutate(ctx, *srv, boxID, key.get(), [&](kistcrypto::Manifest& man) {
    // False tells mutate that the manifest is unchanged; the call still goes on to return the
    // box's detail.
    if (man.Description == text) return false;
    man.Description = text;
    return true;
  });
  if (!m) return Fail(m.error());
  emit(core::event_type::kBoxes, core::BoxChange{boxID});
  return openBox(ctx, *srv, boxID);
}

// Works from the outside in: the upload job, the file at the service, then the manifest entry. If
// a later step fails the entry is still there, and the same call can be repeated.
Result<core::BoxDetail> Engine::RemoveFile(const Context& ctx, const std::string& boxID,
                                           const std::string& fileID) {
  auto srv = signedIn(ctx);
  if (!srv) return Fail(srv.error());
  if (checkID(boxID) || checkID(fileID)) return Fail(invalid("Ongeldig id."));

  auto lock = boxLock(boxID);
  std::lock_guard lk(*lock);
  auto k = boxKey(ctx, *srv, boxID);
  if (!k) return Fail(k.error());
  scopedKey key(*k);
  // Only this box's job: a file id given with the wrong box must not stop
  // another box's upload.
  if (q_) {
    if (auto h = q_->Header(fileID); h && h->BoxID == boxID) q_->Remove(fileID);
  }
  // A 404 counts as done: the upload may never have reached the service, or an earlier call got
  // this far and failed on the manifest.
  if (Err e = (*srv)->api->DeleteFile(ctx, boxID, fileID); e && !isStatus(e, 404)) return Fail(fail(e));
  auto m = mutate(ctx, *srv, boxID, key.get(), [&](kistcrypto::Manifest& man) {
    size_t before = man.Files.size();
    std::erase_if(man.Files, [&](const kistcrypto::ManifestFile& f) { return f.ID == fileID; });
    // An id that the manifest does not hold leaves the size equal, say 3 and 3, and so reports no
    // change.
    return man.Files.size() < before;
  });
  if (!m) return Fail(m.error());
  emit(core::event_type::kBoxes, core::BoxChange{boxID});
  return openBox(ctx, *srv, boxID);
}

Err Engine::DeleteBox(const Context& ctx, const std::string& boxID) {
  auto srv = signedIn(ctx);
  if (!srv) return srv.error();
  if (Err e = checkID(boxID)) return e;

  auto lock = boxLock(boxID);
  std::lock_guard lk(*lock);
  // The service goes first: if it refuses, the jobs, the key and the confirmation are all still in
  // place and the box keeps working. A 404 lets an earlier, half-finished deletion be completed.
  if (Err e = (*srv)->api->DeleteBox(ctx, boxID); e && !isStatus(e, 404)) return fail(e);
  if (q_) {
    for (const auto& id : q_->BoxJobs(boxID)) q_->Remove(id);
  }
  dropKey(boxID);
  {
    MutexLock mlk(mu_);
    confirmed_.erase(boxID);
  }
  // Sent before the key is removed, so the list is refreshed even when that removal fails.
  emit(core::event_type::kBoxes, core::BoxChange{});
  // The box is gone even when its key cannot be removed now; CleanupKeys
  // finds the key later.
  return keyError((*srv)->keys->Remove(ctx, boxID));
}

Result<core::KeyCleanup> Engine::CleanupKeys(const Context& ctx) {
  auto srv = signedIn(ctx);
  if (!srv) return Fail(srv.error());
  // Keys are listed before boxes. A box created between the two calls then appears in the second
  // list; the other way round its key would look left over, with only its age to protect it.
  auto stored = (*srv)->keys->List(ctx);
  if (!stored) return Fail(keyError(stored.error()));
  auto boxes = (*srv)->api->ListBoxes(ctx);
  if (!boxes) return Fail(fail(boxes.error()));
  std::map<std::string, std::string> status;
  for (const auto& b : *boxes) status.emplace(b.ID, b.Status);

  const Time now = now_();
  core::KeyCleanup out;
  for (const auto& k : *stored) {
    bool remove = false;
    if (auto it = status.find(k.BoxID); it != status.end()) {
      const std::string& s = it->second;
      // These boxes are finished, so their key goes. A shared box keeps its key and is reported,
      // and an open box simply keeps it.
      if (s == core::box_status::kExpired || s == core::box_status::kRevoked) {
        remove = true;
      } else if (s == core::box_status::kShared) {
        out.SharedWithKey.push_back(k.BoxID);  // the user still has to finish that share
      }
    } else {
      // A key without a known time stays, as its age cannot be judged. One of 59 minutes stays and
      // one of 61 minutes goes.
      remove = !k.Modified.IsZero() && now.Sub(k.Modified) > kLeftoverKeyAge;
    }
    if (!remove) continue;
    Err e = (*srv)->keys->Remove(ctx, k.BoxID);
    if (!e) {
      dropKey(k.BoxID);
      ++out.Removed;
      continue;
    }
    // Once the context has ended, the run stops here instead of counting each remaining key as
    // failed. An error from the graph layer still counts against its own key.
    if (!graph::AsError(e) && ctx.Done()) return Fail(fail(ctx.Error()));
    log_.Warn("sleutel niet te verwijderen", {{"boxId", k.BoxID}, {"err", e}});
    ++out.Failed;
  }
  // Sorted, so the result does not depend on the order in which the key store lists its keys.
  std::sort(out.SharedWithKey.begin(), out.SharedWithKey.end());
  return out;
}

}  // namespace zelvo::engine
