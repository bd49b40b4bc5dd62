// The engine's own helpers that tests call beyond core::Core: each test
// names what it reaches into through peer(engine).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.h"

namespace zelvo::engine {

class EngineTestPeer {
 public:
  explicit EngineTestPeer(Engine& e) : e_(e) {}

  // The connection and sign-in state.
  Result<std::shared_ptr<server>> signedIn(const Context& ctx) { return e_.signedIn(ctx); }
  void connectResult(const std::string& origin, const Err& err) { e_.connectResult(origin, err); }
  void setOnline(bool value) { e_.setOnline(value); }
  std::string userAgent() const { return e_.userAgent(); }
  std::string serverHost() const { return e_.serverHost(); }
  const std::shared_ptr<net::Transport>& hc() const { return e_.hc(); }

  // Failures of the layers below as engine records.
  Err fail(const Err& err) { return e_.fail(err); }
  Err keyError(const Err& err) { return e_.keyError(err); }
  Err driveError(const Err& err) { return e_.driveError(err); }

  // Manifests, boxes, offers and events.
  Result<versionedManifest> loadManifest(const Context& ctx, const std::shared_ptr<server>& srv,
                                         const std::string& boxID, const kistcrypto::BoxKey& key) {
    return e_.loadManifest(ctx, srv, boxID, key);
  }
  Result<versionedManifest> mutate(const Context& ctx, const std::shared_ptr<server>& srv, const std::string& boxID,
                                   const kistcrypto::BoxKey& key, const manifestChange& change) {
    return e_.mutate(ctx, srv, boxID, key, change);
  }
  core::BoxDetail detail(const core::KeyState& key, const loadedBox& lb) { return e_.detail(key, lb); }
  void expireOffers() { e_.expireOffers(); }
  void emit(std::string_view type, core::EventData payload) { e_.emit(type, std::move(payload)); }

 private:
  Engine& e_;
};

// The peer of the engine `e` points to (a pointer or a shared pointer).
template <class P>
EngineTestPeer peer(const P& e) {
  return EngineTestPeer(*e);
}

}  // namespace zelvo::engine
