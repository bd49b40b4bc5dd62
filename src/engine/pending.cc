// Operations whose machinery (server connection, sign-in, boxes, sharing,
// jobs, offers) is not part of this build yet. Each checks the lifecycle
// like every operation and then refuses with an internal error, so a
// caller never mistakes them for success.
#include "engine/engine.h"

namespace zelvo::engine {

Err Engine::pending() {
  return core::MakeError(core::code::kInternal, "Deze functie is in deze versie nog niet beschikbaar.", false);
}

Result<core::Status> Engine::SetServer(const Context& /*ctx*/, const std::string& /*address*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<core::Status> Engine::Reconnect(const Context& /*ctx*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Err Engine::SignIn(const Context& /*ctx*/) {
  if (Err e = usable()) return e;
  return pending();
}

Err Engine::SignInDev(const Context& /*ctx*/, const std::string& /*email*/) {
  if (Err e = usable()) return e;
  return pending();
}

void Engine::CancelSignIn() {}  // nothing to cancel while sign-in is not built

Err Engine::SignOut(const Context& /*ctx*/) {
  if (Err e = usable()) return e;
  return pending();
}

Err Engine::Reauthenticate(const Context& /*ctx*/) {
  if (Err e = usable()) return e;
  return pending();
}

Err Engine::GrantFiles(const Context& /*ctx*/) {
  if (Err e = usable()) return e;
  return pending();
}

Result<std::vector<core::Box>> Engine::ListBoxes(const Context& /*ctx*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<core::Box> Engine::CreateBox(const Context& /*ctx*/, const core::NewBox& /*nb*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<core::BoxDetail> Engine::OpenBox(const Context& /*ctx*/, const std::string& /*boxID*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<core::BoxDetail> Engine::SetDescription(const Context& /*ctx*/, const std::string& /*boxID*/, const std::string& /*description*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<core::BoxDetail> Engine::RemoveFile(const Context& /*ctx*/, const std::string& /*boxID*/, const std::string& /*fileID*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Err Engine::DeleteBox(const Context& /*ctx*/, const std::string& /*boxID*/) {
  if (Err e = usable()) return e;
  return pending();
}

Result<core::KeyCleanup> Engine::CleanupKeys(const Context& /*ctx*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<core::Box> Engine::Share(const Context& /*ctx*/, const std::string& /*boxID*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<std::string> Engine::ShareLink(const Context& /*ctx*/, const std::string& /*boxID*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Err Engine::CopyShareLink(const Context& /*ctx*/, const std::string& /*boxID*/) {
  if (Err e = usable()) return e;
  return pending();
}

Err Engine::SendShareMail(const Context& /*ctx*/, const std::string& /*boxID*/, const std::string& /*recipient*/) {
  if (Err e = usable()) return e;
  return pending();
}

Err Engine::FinishShare(const Context& /*ctx*/, const std::string& /*boxID*/, bool /*force*/) {
  if (Err e = usable()) return e;
  return pending();
}

Result<core::Box> Engine::Revoke(const Context& /*ctx*/, const std::string& /*boxID*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<std::vector<core::Job>> Engine::Jobs(const Context& /*ctx*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Err Engine::PauseJob(const Context& /*ctx*/, const std::string& /*jobID*/) {
  if (Err e = usable()) return e;
  return pending();
}

Err Engine::ResumeJob(const Context& /*ctx*/, const std::string& /*jobID*/) {
  if (Err e = usable()) return e;
  return pending();
}

Err Engine::PauseAll(const Context& /*ctx*/) {
  if (Err e = usable()) return e;
  return pending();
}

Err Engine::ResumeAll(const Context& /*ctx*/) {
  if (Err e = usable()) return e;
  return pending();
}

Result<core::Job> Engine::RestartJob(const Context& /*ctx*/, const std::string& /*jobID*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<core::Offer> Engine::OfferPaths(const Context& /*ctx*/, const core::OfferOrigin& /*origin*/, const std::vector<std::string>& /*paths*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<core::Offer> Engine::OfferURL(const Context& /*ctx*/, const std::string& /*link*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<std::vector<core::Offer>> Engine::Offers(const Context& /*ctx*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Result<core::Offer> Engine::DescribeOffer(const Context& /*ctx*/, const std::string& /*offerID*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

Err Engine::DiscardOffer(const Context& /*ctx*/, const std::string& /*offerID*/) {
  if (Err e = usable()) return e;
  return pending();
}

Result<core::AddResult> Engine::AcceptOffer(const Context& /*ctx*/, const std::string& /*offerID*/, const std::string& /*boxID*/) {
  if (Err e = usable()) return Fail(e);
  return Fail(pending());
}

}  // namespace zelvo::engine
