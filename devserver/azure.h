// The Azure Blob backend (backend.h) and the pieces of it worth testing on
// their own: the endpoint, the signature's protocol rule, the service SAS
// string to sign and the key file's permission check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "devserver/backend.h"

namespace zelvo::devserver {

// The store's address: "https://<account>.blob.core.windows.net", or the
// emulator's path-style "http://127.0.0.1:10000/<account>".
struct AzureEndpoint {
  std::string scheme;    // "https" or "http"
  std::string origin;    // scheme://host[:port]
  std::string basePath;  // "" or "/<account>", without a final "/"
};
Result<AzureEndpoint> ParseAzureEndpoint(std::string_view url);

// The protocols a signature allows: "https" for a store on https, and
// "https,http" only for a store whose own address is http.
Result<std::string> SASProtocol(std::string_view storeScheme);

// The string a service SAS for one blob signs (service version 2020-12-06
// and later): no start, identifier, address range, snapshot, encryption
// scope or response headers.
std::string ServiceSASStringToSign(std::string_view permissions, std::string_view expiry,
                                   std::string_view canonicalResource, std::string_view protocol,
                                   std::string_view version);

// The account key from a file only its owner (this user) may read or
// write: base64, surrounding white space ignored. Anything else is refused.
Result<std::string> ReadOwnerOnlyKey(const std::string& path);

// The backend, its settings checked and the container made if missing.
Result<std::unique_ptr<Backend>> NewAzureBackend(const AzureSettings& s, const BackendContext& c);

}  // namespace zelvo::devserver
