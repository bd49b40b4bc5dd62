// The records the service sends, as the client hands them out. Times are
// zero and numbers 0 where the service sent nothing or null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace zelvo::api {

// The sign-in settings of a server that uses Entra ID.
struct Entra {
  std::string ClientID;   // "clientId"
  std::string Authority;  // "authority"
  std::string APIScope;   // "apiScope"
};

struct Config {
  std::string AuthMode;       // "authMode": "entra" or "dev"
  api::Entra Entra;           // "entra"
  int64_t ChunkSize = 0;      // "chunkSize": always 4,194,304
  int64_t MaxFileBytes = 0;   // "maxFileBytes"
  int64_t MaxBoxBytes = 0;    // "maxBoxBytes"
  int64_t MaxExpiryDays = 0;  // "maxExpiryDays"
};

struct Me {
  std::string Email;     // "email"
  std::string Name;      // "name"
  std::string TenantID;  // "tenantId"
};

struct File {
  std::string FileID;      // "fileId"
  int64_t Chunks = 0;      // "chunks"
  int64_t CipherSize = 0;  // "cipherSize"
  std::string Status;      // "status", passed on unchanged
};

struct Box {
  std::string ID;                 // "id": lower-case UUID
  std::string Status;             // "status", passed on unchanged
  std::string RecipientEmail;     // "recipientEmail"
  Time ExpiresAt;                 // "expiresAt"
  Time CreatedAt;                 // "createdAt"
  std::optional<Time> SharedAt;   // "sharedAt"
  int64_t FileCount = 0;          // "fileCount"
  int64_t TotalBytes = 0;         // "totalBytes"
  int64_t ManifestVersion = 0;    // "manifestVersion"
  std::vector<File> Files;        // "files"
};

// A storage address for one part, counted from 0.
struct PartURL {
  int64_t Part = 0;  // "part"
  std::string URL;   // "url"
};

// How the service wants a file's chunks: one put per chunk to a URL
// template (blocks), or several chunks per put to part URLs (parts).
// Unknown stands for a name this client does not know; the client refuses
// a ticket with it, so no caller ever sees it.
enum class UploadMode { Blocks, Parts, Unknown };
// The mode's name on the wire: "blocks" or "parts" (Unknown has none).
std::string_view UploadModeName(UploadMode m);
// The mode a name on the wire stands for; a missing name means blocks.
UploadMode UploadModeNamed(std::string_view name);

// How a file is to be uploaded.
struct Upload {
  UploadMode Mode = UploadMode::Blocks;  // "mode"
  int64_t BlocksPerPart = 0;   // "blocksPerPart": parts mode, 2 to 8 chunks per part
  int64_t Parts = 0;           // "parts": parts mode, number of parts
  std::vector<PartURL> URLs;   // "urls": parts mode, part URLs handed out with the ticket
  bool Complete = false;       // "complete": parts mode, the service holds the whole file
};

// The answer to registering a file for upload.
struct Ticket {
  std::string URLTemplate;              // "urlTemplate": blocks mode, one "{blockId}"; empty: the service holds every chunk
  Time ExpiresAt;                       // "expiresAt": when the template and part URLs stop working
  std::vector<int64_t> UploadedChunks;  // "uploadedChunks": chunk indexes the service already holds
  api::Upload Upload;                   // "upload"
};

// The answer to a request for part URLs.
struct PartURLs {
  std::vector<PartURL> URLs;  // "urls"
  Time ExpiresAt;             // "expiresAt"
};

// A box's sealed manifest as the service holds it.
struct SealedManifest {
  std::vector<uint8_t> Bytes;
  int64_t Version = 0;  // from the ETag
  bool Found = false;   // false: the box has no manifest yet
};

}  // namespace zelvo::api
