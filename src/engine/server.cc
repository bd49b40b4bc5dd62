// The server address: checking a typed address and setting the current one.
#include <arpa/inet.h>

#include "api/wire.h"
#include "engine/engine.h"
#include "net/url.h"

namespace zelvo::engine {

namespace {

bool loopbackHost(std::string host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

Result<std::string> checkServer(std::string_view address, bool allowDev) {
  auto invalid = [] {
    return core::MakeError(core::code::kServerInvalid,
                           "Het adres van de server klopt niet. Het moet beginnen met https://.", false);
  };
  auto origin = api::Origin(address);
  if (!origin) return Fail(invalid());
  auto u = net::ParseURL(*origin);
  if (!u) return Fail(invalid());
  if (u->scheme == "https") return *origin;
  if (u->scheme == "http" && allowDev && loopbackHost(u->host)) return *origin;
  return Fail(invalid());
}

std::shared_ptr<server> Engine::setServerLocked(const std::string& address) {
  // Everything built for the previous server goes with its address: the
  // connection (client, session, key store, mailer, drive reader) and with
  // it the service's limits, the outcome of its connect loop, and box keys
  // and deliveries of its boxes.
  std::shared_ptr<server> old = std::move(srv_);
  srv_.reset();
  wipeKeysLocked();
  confirmed_.clear();
  connectErr_.reset();
  serverHost_.store(std::make_shared<const std::string>());
  auto origin = checkServer(address, opts_.AllowDev);
  if (!origin) {
    serverURL_.clear();
    serverErr_ = origin.error();
    return old;
  }
  serverURL_ = *origin;
  serverErr_ = {};
  auto u = net::ParseURL(*origin);
  serverHost_.store(std::make_shared<const std::string>(u ? u->Authority() : std::string()));
  return old;
}

}  // namespace zelvo::engine
