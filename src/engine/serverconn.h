// The server connection: everything that belongs to one service origin,
// built once on first need and dropped when the address changes.
#pragma once

#include <memory>
#include <string>

#include "api/client.h"
#include "auth/session.h"
#include "graph/drive.h"
#include "graph/keystore.h"
#include "graph/mail.h"

namespace zelvo::engine {

struct server {
  std::string origin;
  std::string host;  // lower case, with its port
  api::Config cfg;
  std::shared_ptr<api::Client> api;
  std::shared_ptr<auth::Session> sess;
  std::shared_ptr<graph::KeyStore> keys;
  std::shared_ptr<graph::Mailer> mail;    // none in development mode
  std::shared_ptr<graph::Drive> drive;    // none in development mode
  bool dev = false;
};

}  // namespace zelvo::engine
