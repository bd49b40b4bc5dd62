// Registration and completion for a store that takes the pieces from the
// client itself (Azure Blob, S3): what is held comes from the store, asked
// outside the store's lock, and completion commits there before the file
// counts as complete here.
#include <set>

#include "devserver/store.h"
#include "devserver/util.h"

namespace zelvo::devserver {

namespace {

// Only the pieces the file can have count; a store may list others (a
// block id of another length, a part past the end).
Holding within(const FileRec& f, Holding held) {
  std::erase_if(held, [&](const auto& kv) { return kv.first < 0 || kv.first >= f.PieceCount(); });
  return held;
}

}  // namespace

Result<Ticket> Store::withHeld(const std::string& boxId, const std::string& fileId, Ticket t) {
  if (!t.expiresAt) return t;  // complete: no credential, nothing to ask
  FileRec f;
  {
    std::lock_guard lk(mu_);
    auto b = boxLocked(boxId);
    if (!b) return Fail(b.error());
    FileRec* found = (*b)->FindFile(fileId);
    if (!found) return Fail(Refuse(404, "not_found"));
    f = *found;
  }
  auto held = backend_->Held(boxId, f);
  if (!held) return Fail(Wrap("opslag vragen wat er is", held.error()));
  f.pieces = within(f, std::move(*held));
  t.uploadedChunks = f.HeldChunks();
  std::erase_if(t.urls, [&](const PartURL& u) { return f.pieces.contains(u.part); });
  return t;
}

Result<FileRec> Store::completeRemote(const std::string& account, const std::string& boxId, const std::string& fileId,
                                      const std::vector<int64_t>& forget) {
  FileRec f;
  Pending settled;
  {
    std::lock_guard lk(mu_);
    auto open = openFileLocked(account, boxId, fileId);
    if (!open) return Fail(open.error());
    f = *open->file;
    if (f.complete) settled = settledLocked(boxId);
  }
  if (f.complete) {
    if (Err e = settled.Wait()) return Fail(e);
    return f;
  }

  auto listed = backend_->Held(boxId, f);
  if (!listed) return Fail(Wrap("opslag vragen wat er is", listed.error()));
  Holding held = within(f, std::move(*listed));
  // A fault for tests: these chunks count as lost, so the client sends
  // them again and they replace what the store has.
  for (int64_t i : forget) {
    if (i >= 0 && i < f.chunks) held.erase(f.PieceOf(i));
  }
  f.pieces = held;
  if (auto missing = f.MissingChunks(); !missing.empty()) return Fail(Refuse(409, "incomplete", std::move(missing)));
  for (const auto& [n, p] : held) {
    if (p.size == f.ExpectedSize(n)) continue;
    // The pieces do not add up to the registered file: the store forgets
    // them all, the client sends everything again.
    if (Err e = backend_->Remove(boxId, fileId)) return Fail(Wrap("stukken verwijderen", e));
    return Fail(Refuse(409, "size_mismatch"));
  }
  if (Err e = backend_->Commit(boxId, f, held)) return Fail(Wrap("bestand vastleggen in de opslag", e));

  FileRec out;
  Pending pending;
  {
    std::lock_guard lk(mu_);
    auto found = ownedLocked(account, boxId);
    FileRec* fr = found && (*found)->status == "open" ? (*found)->FindFile(fileId) : nullptr;
    if (!fr) {
      // Deleted (or the box closed) while the store committed: what it
      // committed belongs to nothing now.
      if (Err e = backend_->Remove(boxId, fileId)) {
        log_.Warn("stukken niet te verwijderen", {{"boxId", boxId}, {"fileId", fileId}, {"err", e}});
      }
      if (!found) return Fail(found.error());
      if ((*found)->status != "open") return Fail(Refuse(409, "box_not_open"));
      return Fail(Refuse(404, "not_found"));
    }
    BoxRec& b = **found;
    if (fr->complete) {
      out = *fr;
      pending = settledLocked(boxId);
    } else {
      auto p = journalLocked(b, JournalComplete(fileId));
      if (!p) return Fail(p.error());
      fr = b.FindFile(fileId);
      fr->pieces = std::move(held);  // lengths only: the recipient's chunks are cut by them
      fr->complete = true;
      fr->credentials.clear();
      out = *fr;
      pending = *p;
      foldLocked(b);
    }
  }
  if (Err e = pending.Wait()) return Fail(e);
  return out;
}

}  // namespace zelvo::devserver
