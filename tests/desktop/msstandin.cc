// Microsoft's hosts for the in-program tests, as one program on loopback:
// Entra's authorize and token endpoints (the service's API tokens signed
// with the development service's key, for one account), Graph with that
// user and her app folder, and a SharePoint drive holding the files given.
//   msstandin TOKEN_KEY_FILE EMAIL NAME FILE...
// Prints one JSON line, then serves until standard input closes:
//   {"entra": ORIGIN, "graph": ORIGIN, "clientId", "authority", "apiScope",
//    "link": the hand-off link of all the files}
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "auth/entra_standin.h"
#include "base/files.h"
#include "base/json.h"
#include "durizud/handoff.h"
#include "graph/graph_standin.h"

namespace {

constexpr const char* kClient = "6731de76-14a6-49ae-97bc-6eba6914391e";
constexpr const char* kAuthority = "https://login.microsoftonline.com/contoso.onmicrosoft.com";
constexpr const char* kAPIScope = "api://6731de76-14a6-49ae-97bc-6eba6914391e/access_as_user";
constexpr const char* kTenant = "72f988bf-86f1-41af-91ab-2d7cd011db47";
constexpr const char* kUser = "standin-user";
constexpr const char* kDrive = "b!drive-1";

zelvo::auth::testing::Answer granted(const std::string& token) {
  zelvo::json::Ordered o;
  o["token_type"] = "Bearer";
  o["access_token"] = token;
  o["expires_in"] = 3600;
  return {200, zelvo::json::Encode(o)};
}

}  // namespace

int main(int argc, char** argv) {
  namespace standin = zelvo::graph::standin;
  if (argc < 4) {
    std::fprintf(stderr, "usage: msstandin TOKEN_KEY_FILE EMAIL NAME FILE...\n");
    return 2;
  }
  auto key = zelvo::fs::ReadFile(argv[1]);
  if (!key) {
    std::fprintf(stderr, "msstandin: %s\n", key.error().Text().c_str());
    return 1;
  }
  const std::string email = argv[2], name = argv[3];
  zelvo::auth::testing::EntraStandin entra;
  standin::GraphStandin gs;
  if (!gs.Started()) {
    std::fprintf(stderr, "msstandin: Graph could not listen\n");
    return 1;
  }
  entra.SignAPITokens(kAPIScope, *key, {email, name, kTenant});
  const std::string graphToken = gs.AddUser(kUser, {name, email, email});
  const std::string filesToken = gs.NewToken(kUser);
  // Every sign-in and refresh of the run gets the same Graph tokens.
  entra.Script("Files.ReadWrite.AppFolder", granted(graphToken), 1 << 20);
  entra.Script("Files.Read.All", granted(filesToken), 1 << 20);

  zelvo::durizud::Handoff h{kDrive, {}};
  for (int i = 4; i < argc; ++i) {
    auto content = zelvo::fs::ReadFile(argv[i]);
    if (!content) {
      std::fprintf(stderr, "msstandin: %s\n", content.error().Text().c_str());
      return 1;
    }
    const std::string item = "item-" + std::to_string(i - 3);
    std::string base = argv[i];
    base = base.substr(base.find_last_of('/') + 1);
    gs.PutItem(kDrive, item, {.name = base, .content = *content});
    h.ItemIDs.push_back(item);
  }
  auto link = zelvo::durizud::Encode(h);
  if (!link) {
    std::fprintf(stderr, "msstandin: %s\n", link.error().Text().c_str());
    return 1;
  }

  zelvo::json::Ordered out;
  out["entra"] = entra.Origin();
  out["graph"] = gs.Origin();
  out["clientId"] = kClient;
  out["authority"] = kAuthority;
  out["apiScope"] = kAPIScope;
  out["link"] = *link;
  std::cout << zelvo::json::Encode(out) << std::endl;
  // Until the test closes standard input (or ends).
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
