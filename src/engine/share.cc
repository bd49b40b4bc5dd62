// Sharing a box with its recipient: publishing it on the service, the
// share link that carries the box key after the "#", its deliveries, and
// finishing or revoking the share.
#include "base/random.h"
#include "base/strings.h"
#include "engine/address.h"
#include "engine/engine.h"
#include "engine/keyguard.h"
#include "engine/serverconn.h"
#include "graph/frame.h"
#include "graph/mail.h"

namespace zelvo::engine {

namespace {

Err rec(std::string_view code, std::string message, bool retryable = false, Err cause = {}) {
  return core::MakeError(code, std::move(message), retryable, std::move(cause));
}

}  // namespace

// Marks the box's link as delivered, which FinishShare demands unless it is forced. Takes mu_
// itself, so call it without holding that lock.
void Engine::confirm(const std::string& boxID) {
  MutexLock lk(mu_);
  confirmed_.insert(boxID);
}

// Publishes an open box and returns it with its key state. Every check comes before the service
// call, so a refusal there leaves the box unpublished.
Result<core::Box> Engine::Share(const Context& ctx, const std::string& boxID) {
  auto srv = signedIn(ctx);
  if (!srv) return Fail(srv.error());
  if (Err e = checkID(boxID)) return Fail(e);

  // Held until return, so that no other holder of this box's lock can come between the load and
  // the publish. The handle is declared before the guard and therefore outlives it.
  auto lock = boxLock(boxID);
  std::lock_guard lk(*lock);
  auto k = boxKey(ctx, *srv, boxID);
  if (!k) return Fail(k.error());
  scopedKey key(*k);
  auto lb = load(ctx, *srv, boxID, key.get());
  if (!lb) return Fail(lb.error());

  const std::string& status = lb->box.Status;
  // Sharing an already shared box succeeds without a second request, and an earlier delivery stays
  // confirmed.
  if (status == core::box_status::kShared) return boxOf(lb->box, std::string(core::key_state::kPresent));
  if (status != core::box_status::kOpen) {
    return Fail(rec(core::code::kBoxNotOpen, "Dit pakket is verlopen of ingetrokken."));
  }
  if (!detail(std::string(core::key_state::kPresent), *lb).ReadyToShare) {
    return Fail(rec(core::code::kNotReady, "Delen kan nog niet: er lopen nog uploads, of er ontbreekt een bestand."));
  }
  const std::string recipient = LowerASCII(TrimSpace(lb->box.RecipientEmail));
  if (!validShareRecipient(recipient)) {
    return Fail(rec(core::code::kRecipientChanged,
                    "De server noemt geen geldig adres voor de ontvanger van dit pakket. Er is niets gedeeld. "
                    "Controleer het pakket in het portaal."));
  }
  // Passes the version and file count of the box as loaded above, so the request describes the
  // state that was just checked.
  auto shared = (*srv)->api->Share(ctx, boxID, lb->version, static_cast<int64_t>(lb->manifest.Files.size()),
                                   {recipient});
  if (!shared) return Fail(fail(shared.error()));
  {
    MutexLock mlk(mu_);
    confirmed_.erase(boxID);  // a new share needs a new delivery
  }
  emit(core::event_type::kBoxes, core::BoxChange{boxID});
  emit(core::event_type::kBoxes, core::BoxChange{});
  return boxOf(*shared, std::string(core::key_state::kPresent));
}

// Builds the share link for ShareLink, CopyShareLink and SendShareMail. The text holds the box
// key, so the caller has to wipe it or hand it on. The connection and the box come along, so
// SendShareMail can check the recipient without asking the service again.
Result<Engine::shareLink> Engine::link(const Context& ctx, const std::string& boxID) {
  auto srv = signedIn(ctx);
  if (!srv) return Fail(srv.error());
  if (Err e = checkID(boxID)) return Fail(e);
  auto box = (*srv)->api->Box(ctx, boxID);
  if (!box) return Fail(fail(box.error()));
  if (box->Status != core::box_status::kShared) {
    return Fail(rec(core::code::kNotReady, "Dit pakket is (nog) niet gedeeld; er is geen link."));
  }
  auto k = boxKey(ctx, *srv, boxID);
  if (!k) return Fail(k.error());
  scopedKey key(*k);
  std::string text = kistcrypto::EncodeKey(key.get());
  // Decoding the text again shows that it is readable before it goes into a link. The decoded copy
  // is wiped right after.
  auto back = kistcrypto::DecodeKey(text);
  if (!back) {
    Wipe(text);
    return Fail(rec(core::code::kKeyUnreadable, "De opgeslagen sleutel van dit pakket is onleesbaar.", false,
                    back.error()));
  }
  Wipe(back->data(), back->size());

  shareLink out;
  out.srv = *srv;
  out.box = std::move(*box);
  const std::string& origin = (*srv)->origin;
  // Built in place at its final size, so that no stray copy of the key is left.
  out.text.reserve(origin.size() + 3 + boxID.size() + 3 + text.size());
  // "/d/" and "#k=" are the two threes in the reserve: an origin of 20, an ID of 10 and a key text
  // of 43 characters make 20+3+10+3+43 = 79. Change a literal without its count and an append may
  // reallocate, leaving part of the link in freed memory.
  out.text.append(origin).append("/d/").append(boxID).append("#k=").append(text);
  Wipe(text);
  return out;
}

// Handing the link to the caller counts as delivery, so the box is confirmed here. Wiping the
// returned text is up to the caller.
Result<std::string> Engine::ShareLink(const Context& ctx, const std::string& boxID) {
  auto l = link(ctx, boxID);
  if (!l) return Fail(l.error());
  confirm(boxID);
  return std::move(l->text);
}

Err Engine::CopyShareLink(const Context& ctx, const std::string& boxID) {
  if (!opts_.Clipboard) return rec(core::code::kInternal, "Het klembord is niet beschikbaar.");
  auto l = link(ctx, boxID);
  if (!l) return l.error();
  Err e = opts_.Clipboard(l->text);
  // Wiped before the result is looked at, so both outcomes are covered; only a successful copy
  // confirms the box.
  Wipe(l->text);
  if (e) return rec(core::code::kInternal, "De link kon niet op het klembord worden gezet.", false, e);
  confirm(boxID);
  return {};
}

// `recipient` is the address the user saw. The mail goes out only if the service still names the
// same one, compared without regard to case or outer spaces.
Err Engine::SendShareMail(const Context& ctx, const std::string& boxID, const std::string& recipient) {
  const std::string to = LowerASCII(TrimSpace(recipient));
  if (!validShareRecipient(to)) return rec(core::code::kInvalidInput, "Het adres van de ontvanger klopt niet.");
  auto l = link(ctx, boxID);
  if (!l) return l.error();
  // There is no mailer in development mode. This return and the next must wipe the link
  // themselves, as it has not yet moved into the mail.
  if (!l->srv->mail) {
    Wipe(l->text);
    return rec(core::code::kMailFailed,
               "Mailen via Microsoft 365 is niet beschikbaar in de ontwikkelmodus. Kopieer de link.");
  }
  if (!EqualFold(TrimSpace(l->box.RecipientEmail), to)) {
    Wipe(l->text);
    log_.Warn("ontvangeradres van de server wijkt af van het deelvenster; niets gemaild", {{"boxId", boxID}});
    return rec(core::code::kRecipientChanged,
               "De server noemt nu een ander adres voor de ontvanger dan dit venster toont. Er is niets gemaild. "
               "Sluit dit venster, controleer het pakket en neem bij twijfel contact op met je beheerder.");
  }
  graph::ShareMail mail;
  mail.To = to;
  mail.Link = std::move(l->text);
  mail.ExpiresAt = l->box.ExpiresAt;
  Err e = l->srv->mail->SendShareMail(ctx, mail);
  Wipe(mail.Link);
  if (!e) {
    confirm(boxID);
    return {};
  }
  // An error that is already a core error goes through fail. A refused token needs a new sign-in,
  // so it is not retryable; whatever remains is reported as retryable.
  if (core::AsError(e)) return fail(e);
  if (graph::KindOf(e) == graph::Kind::TokenRefused) {
    setGraph(std::string(core::graph_state::kInteraction));
    return rec(core::code::kGraphInteraction, "Microsoft vraagt je opnieuw aan te melden voor OneDrive en mail.", false,
               e);
  }
  return rec(core::code::kMailFailed, "De mail kon niet worden verstuurd. Probeer het opnieuw of kopieer de link.",
             true, e);
}

// Ends the sharing by removing the box key, from which link builds its text. An open box is
// refused because Share still needs that key. `force` skips only the delivery check, which applies
// just to shared boxes; a revoked one goes straight to the removal.
Err Engine::FinishShare(const Context& ctx, const std::string& boxID, bool force) {
  auto srv = signedIn(ctx);
  if (!srv) return srv.error();
  if (Err e = checkID(boxID)) return e;
  auto box = (*srv)->api->Box(ctx, boxID);
  if (!box) return fail(box.error());
  if (box->Status == core::box_status::kOpen) return rec(core::code::kNotReady, "Dit pakket is nog niet gedeeld.");
  if (box->Status == core::box_status::kShared && !force) {
    bool delivered;
    {
      MutexLock lk(mu_);
      delivered = confirmed_.contains(boxID);
    }
    if (!delivered) {
      return rec(core::code::kShareUnconfirmed,
                 "De link is nog niet verstuurd, gekopieerd of getoond. Zonder link kan de ontvanger de bestanden "
                 "niet openen.");
    }
  }
  // The key store goes first: if it fails, dropKey and the confirmation are not reached, and the
  // call can be repeated.
  if (Err e = (*srv)->keys->Remove(ctx, boxID)) return keyError(e);
  dropKey(boxID);
  {
    MutexLock lk(mu_);
    confirmed_.erase(boxID);
  }
  emit(core::event_type::kBoxes, core::BoxChange{boxID});
  return {};
}

// Revokes on the service before touching the key, so a failed request leaves the key and the
// confirmation as they were.
Result<core::Box> Engine::Revoke(const Context& ctx, const std::string& boxID) {
  auto srv = signedIn(ctx);
  if (!srv) return Fail(srv.error());
  if (Err e = checkID(boxID)) return Fail(e);
  auto box = (*srv)->api->Revoke(ctx, boxID);
  if (!box) return Fail(fail(box.error()));
  // The box is revoked either way; a key left behind shows as "unknown"
  // and CleanupKeys removes it later.
  Err removed = (*srv)->keys->Remove(ctx, boxID);
  if (removed) log_.Warn("sleutel van een ingetrokken pakket niet te verwijderen", {{"boxId", boxID}, {"err", removed}});
  dropKey(boxID);
  {
    MutexLock lk(mu_);
    confirmed_.erase(boxID);
  }
  emit(core::event_type::kBoxes, core::BoxChange{boxID});
  emit(core::event_type::kBoxes, core::BoxChange{});
  // `removed` holds the error of the removal, so a set value means the key may still be there:
  // unknown. Without an error the key is missing.
  return boxOf(*box, std::string(removed ? core::key_state::kUnknown : core::key_state::kMissing));
}

}  // namespace zelvo::engine
