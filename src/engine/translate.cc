// Turning the failures of the layers below into the engine's error
// records, and the side effects some codes have on the sign-in state.
#include <string>

#include "api/error.h"
#include "base/build_settings.h"
#include "engine/engine.h"
#include "engine/serverconn.h"
#include "graph/drive.h"
#include "graph/frame.h"
#include "graph/keystore.h"
#include "kistcrypto/kistcrypto.h"
#include "net/http.h"
#include "queue/source.h"
#include "secret/store.h"

namespace zelvo::engine {

namespace {

Err rec(std::string_view code, std::string message, bool retryable, const Err& cause) {
  return core::MakeError(code, std::move(message), retryable, cause);
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Err fromAPI(const api::Error& e, const Err& cause) {
  using api::ServiceCode;
  const std::string& c = e.Code;
  const ServiceCode a = e.Kind();
  const int s = e.Status;
  if (s == 0 && Is(cause, net::ErrProxyAuth)) {
    return rec(core::code::kOffline,
               "De proxy van dit netwerk vraagt om een aanmelding, en daar kan Zelvo niet doorheen. Vraag je beheerder "
               "om Zelvo zonder aanmelding door te laten, of gebruik een ander netwerk.",
               true, cause);
  }
  if (s == 0) return rec(core::code::kOffline, "Geen verbinding met de server.", true, cause);
  if (s == 429 || a == ServiceCode::RateLimited) {
    return rec(core::code::kRateLimited, "Te veel verzoeken. Probeer het over een paar minuten opnieuw.", true, cause);
  }
  if (s == 401) return rec(core::code::kNotSignedIn, "De server herkent je niet meer. Log opnieuw in.", false, cause);
  if (s == 404) return rec(core::code::kNotFound, "Dit pakket of dit bestand bestaat niet (meer).", false, cause);
  if (a == ServiceCode::BoxNotOpen) {
    return rec(core::code::kBoxNotOpen, "Dit pakket is al gedeeld, verlopen of ingetrokken.", false, cause);
  }
  if (a == ServiceCode::NotReady || a == ServiceCode::NotShared) {
    return rec(core::code::kNotReady, "Dat kan nu nog niet met dit pakket.", false, cause);
  }
  if (a == ServiceCode::RecipientsChanged) {
    return rec(core::code::kRecipientChanged,
               "Dit pakket heeft meer of andere ontvangers dan dit venster toont. Er is niets gedeeld. Deel het "
               "pakket in het portaal; daar zie je alle ontvangers.",
               false, cause);
  }
  if (a == ServiceCode::VersionConflict) {
    return rec(core::code::kVersionConflict, "Het pakket is op een ander apparaat gewijzigd. Open het opnieuw.", false,
               cause);
  }
  if (a == ServiceCode::TenantBlocked) {
    return rec(core::code::kTenantBlocked,
               "Je organisatie is door de aanbieder geblokkeerd. Er kan nu niets worden aangemaakt, geüpload of "
               "gedeeld. Neem contact op met Korvane.",
               false, cause);
  }
  if (a == ServiceCode::TenantNotAdmitted) {
    return rec(core::code::kTenantNotAdmitted,
               "Je organisatie is nog niet aangesloten op Zelvo. Kijk op " + std::string(build::kPublicWebURL) +
                   " hoe je organisatie Zelvo kan afnemen, of neem contact op met je eigen beheerder.",
               false, cause);
  }
  if (a == ServiceCode::VolumeExceeded) {
    return rec(core::code::kVolumeExceeded,
               "Het verzendvolume van je organisatie voor deze maand is bereikt. Vanaf de eerste dag van de volgende "
               "maand kun je weer verzenden. Neem contact op met je beheerder.",
               false, cause);
  }
  if (a == ServiceCode::RegionRequired) {
    return rec(core::code::kRegionRequired,
               "Kies eerst waar de bestanden van je organisatie worden opgeslagen. Dat doe je één keer in het "
               "portaal; daarna kun je hier verder.",
               false, cause);
  }
  if (a == ServiceCode::ClientOutdated || s == 426) {
    return rec(core::code::kClientOutdated,
               "Deze versie van Zelvo is te oud voor deze server. Werk Zelvo bij en probeer het daarna opnieuw.", false,
               cause);
  }
  if (a == ServiceCode::LimitExceeded || s == 413) {
    return rec(core::code::kLimitExceeded, "De limiet van de server is bereikt.", false, cause);
  }
  if (startsWith(c, "invalid_") || s == 400) {
    return rec(core::code::kInvalidInput, "De server weigert deze invoer.", false, cause);
  }
  if (s == 408 || s >= 500) return rec(core::code::kServer, "De server gaf een fout. Probeer het later opnieuw.", true, cause);
  return rec(core::code::kServer, "De server gaf een onverwacht antwoord.", false, cause);
}

Err translate(const Err& err) {
  if (!err) return {};
  if (core::AsError(err)) return err;
  if (IsContextErr(err)) {
    return rec(core::code::kOffline, "De actie is afgebroken of duurde te lang. Probeer het opnieuw.", true, err);
  }
  if (const api::Error* a = api::AsError(err)) return fromAPI(*a, err);
  namespace kc = kistcrypto;
  if (Is(err, kc::ErrInvalidKey) || Is(err, kc::ErrDecrypt) || Is(err, kc::ErrInvalidManifest) ||
      Is(err, kc::ErrUnknownVersion)) {
    return rec(core::code::kKeyUnreadable, "De sleutel past niet bij dit pakket, of de inhoudslijst is onleesbaar.",
               false, err);
  }
  if (Is(err, kc::ErrManifestTooLarge)) {
    return rec(core::code::kLimitExceeded, "De inhoudslijst is te groot: er staan te veel bestanden in het pakket.",
               false, err);
  }
  // The two the user can do something about are named, so that nobody
  // goes looking in OneDrive or at the server.
  if (Is(err, secret::ErrLocked)) {
    return rec(core::code::kSecretStore,
               "De sleutelopslag van het systeem is vergrendeld of het ontgrendelen is afgebroken.", false, err);
  }
  if (Is(err, secret::ErrNoSystemStore)) {
    return rec(core::code::kSecretStore,
               "Er is geen sleutelopslag van het systeem in deze sessie: geen Secret Service op de D-Bus-sessiebus. "
               "Gebruik Zelvo in een bureaubladsessie, of start er een in deze sessie (bijvoorbeeld "
               "gnome-keyring-daemon binnen dbus-run-session).",
               false, err);
  }
  if (Is(err, secret::ErrNotFound) || Is(err, secret::ErrInvalidName) || Is(err, secret::ErrTooLarge)) {
    return rec(core::code::kSecretStore, "De sleutelopslag van het systeem weigert.", false, err);
  }
  return rec(core::code::kInternal, "Er ging iets mis. Probeer het opnieuw.", false, err);
}

void Engine::observe(const core::Error& e) {
  if (e.Code == core::code::kFilesConsent) {
    setFiles(std::string(core::files_state::kConsent));
  } else if (e.Code == core::code::kGraphInteraction) {
    setGraph(std::string(core::graph_state::kInteraction));
  } else if (e.Code == core::code::kSessionExpired) {
    sessionLost();
  } else if (e.Code == core::code::kNotSignedIn) {
    bool lost = false;
    {
      MutexLock lk(mu_);
      lost = account_ && srv_ && srv_->sess && !srv_->sess->SignedIn();
    }
    if (lost) sessionLost();
  }
}

Err Engine::fail(const Err& err) {
  if (!err) return {};
  Err t = translate(err);
  if (const core::Error* e = core::AsError(t)) observe(*e);
  return t;
}

Err Engine::keyError(const Err& err) {
  if (!err) return {};
  if (core::AsError(err)) return fail(err);
  if (Is(err, graph::ErrNoKey)) {
    return rec(core::code::kKeyMissing,
               "De sleutel van dit pakket staat niet in je sleutelopslag. Maak het pakket af op het apparaat waar "
               "het is begonnen, of verwijder het.",
               false, err);
  }
  if (Is(err, graph::ErrUnreadableKey) || Is(err, kistcrypto::ErrInvalidKey)) {
    return rec(core::code::kKeyUnreadable, "De opgeslagen sleutel van dit pakket is onleesbaar.", false, err);
  }
  // The development key store lives in the system's store: its failures
  // are the system store's, not OneDrive's.
  if (IsContextErr(err) || Is(err, secret::ErrLocked) || Is(err, secret::ErrNoSystemStore)) return fail(err);
  if (graph::KindOf(err) == graph::Kind::TokenRefused) {
    setGraph(std::string(core::graph_state::kInteraction));
    return rec(core::code::kGraphInteraction, "Microsoft vraagt je opnieuw aan te melden voor OneDrive en mail.", false,
               err);
  }
  return rec(core::code::kKeyStore,
             "De sleutelopslag in je OneDrive is niet bereikbaar of weigert. Probeer het opnieuw.", true, err);
}

Err Engine::driveError(const Err& err) {
  if (!err) return {};
  if (core::AsError(err) || IsContextErr(err)) return fail(err);
  if (Is(err, graph::ErrChanged)) return queue::ErrSourceChanged;
  if (Is(err, graph::ErrRangeIgnored)) {
    return rec(core::code::kSourceUnreadable,
               "Het bestand kan niet in delen uit SharePoint worden opgehaald. Download het en voeg het toe vanaf je "
               "computer.",
               false, err);
  }
  switch (graph::KindOf(err)) {
    case graph::Kind::Unavailable:
      return rec(core::code::kOffline, "Microsoft 365 is nu niet bereikbaar of te druk.", true, err);
    case graph::Kind::TokenRefused:
      setFiles(std::string(core::files_state::kConsent));
      return rec(core::code::kFilesConsent,
                 "Microsoft weigert de toegang tot de SharePoint-bestanden. Geef opnieuw toestemming.", false, err);
    case graph::Kind::Denied:
    case graph::Kind::NotFound:
      return rec(core::code::kSourceMissing,
                 "Het bestand is in SharePoint niet meer te lezen (verwijderd, verplaatst of geen toegang meer).",
                 false, err);
    default:
      return rec(core::code::kSourceUnreadable, "Het bestand kan niet uit SharePoint worden gelezen.", true, err);
  }
}

void Engine::setGraph(const core::GraphState& value) {
  core::Status snap;
  {
    MutexLock lk(mu_);
    if (graph_ == value || !account_) return;
    graph_ = value;
    snap = statusLocked();
  }
  emit(core::event_type::kStatus, snap);
}

void Engine::setFiles(const core::FilesState& value) {
  core::Status snap;
  {
    MutexLock lk(mu_);
    if (files_ == value || !account_) return;
    files_ = value;
    snap = statusLocked();
  }
  emit(core::event_type::kStatus, snap);
}

void Engine::sessionLost() {
  bool had, live;
  core::Status snap;
  {
    MutexLock lk(mu_);
    had = account_.has_value();
    account_.reset();
    graph_ = std::string(core::graph_state::kNone);
    files_ = std::string(core::files_state::kUnknown);
    wipeKeysLocked();
    live = started_ && !closed_;
    snap = statusLocked();
  }
  if (had && live) emit(core::event_type::kStatus, snap);
}

}  // namespace zelvo::engine
