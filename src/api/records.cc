// JSON decoding of the service's records: member names match without
// regard to case, null leaves a field as it was, unknown members are ignored.
#include "api/client_impl.h"

namespace zelvo::api {

namespace {

using json::Reader;
using json::Value;

Err decodeEntra(const Value& v, Entra& out) {
  return Reader(v).Str("clientId", out.ClientID).Str("authority", out.Authority).Str("apiScope", out.APIScope).Done();
}

Err decodeFile(const Value& v, File& out) {
  return Reader(v)
      .Str("fileId", out.FileID)
      .Int("chunks", out.Chunks)
      .Int("cipherSize", out.CipherSize)
      .Str("status", out.Status)
      .Done();
}

Err decodePartURL(const Value& v, PartURL& out) { return Reader(v).Int("part", out.Part).Str("url", out.URL).Done(); }

// The mode is read as text first and translated afterwards. An unknown name is no decoding error:
// it becomes Unknown, which checkTicket then refuses.
Err decodeUpload(const Value& v, Upload& out) {
  std::string mode;
  Err e = Reader(v)
              .Str("mode", mode)
              .Int("blocksPerPart", out.BlocksPerPart)
              .Int("parts", out.Parts)
              .List<PartURL>("urls", out.URLs, decodePartURL)
              .Bool("complete", out.Complete)
              .Done();
  // Runs even when the reader failed; the error returned below makes getJSON drop the whole
  // record.
  out.Mode = UploadModeNamed(mode);
  return e;
}

}  // namespace

std::string_view UploadModeName(UploadMode m) {
  switch (m) {
    case UploadMode::Blocks:
      return "blocks";
    case UploadMode::Parts:
      return "parts";
    // Listed instead of a default, so a compiler can warn when a new mode has no case here.
    case UploadMode::Unknown:
      break;
  }
  return "";
}

UploadMode UploadModeNamed(std::string_view name) {
  // An empty name is what decodeUpload passes when the service sent no mode. Without an "upload"
  // member the record's own default gives blocks as well.
  if (name.empty() || name == UploadModeName(UploadMode::Blocks)) return UploadMode::Blocks;
  if (name == UploadModeName(UploadMode::Parts)) return UploadMode::Parts;
  return UploadMode::Unknown;
}

// Only reads the members; client::Config judges the sign-in mode and the chunk size afterwards.
Err decode(const Value& v, Config& out) {
  return Reader(v)
      .Str("authMode", out.AuthMode)
      .Any("entra", [&](const Value& e) { return decodeEntra(e, out.Entra); })
      .Int("chunkSize", out.ChunkSize)
      .Int("maxFileBytes", out.MaxFileBytes)
      .Int("maxBoxBytes", out.MaxBoxBytes)
      .Int("maxExpiryDays", out.MaxExpiryDays)
      .Done();
}

Err decode(const Value& v, Me& out) {
  return Reader(v).Str("email", out.Email).Str("name", out.Name).Str("tenantId", out.TenantID).Done();
}

// Missing members keep their defaults, so an answer without an id still decodes and is refused
// later by client::box. SharedAt has no value unless the service sent one.
Err decode(const Value& v, Box& out) {
  return Reader(v)
      .Str("id", out.ID)
      .Str("status", out.Status)
      .Str("recipientEmail", out.RecipientEmail)
      .Time("expiresAt", out.ExpiresAt)
      .Time("createdAt", out.CreatedAt)
      .OptTime("sharedAt", out.SharedAt)
      .Int("fileCount", out.FileCount)
      .Int("totalBytes", out.TotalBytes)
      .Int("manifestVersion", out.ManifestVersion)
      .List<File>("files", out.Files, decodeFile)
      .Done();
}

// The chunk indexes are taken as sent, possibly repeated or out of range; checkTicket sorts that
// out where the count matters.
Err decode(const Value& v, Ticket& out) {
  return Reader(v)
      .Str("urlTemplate", out.URLTemplate)
      .Time("expiresAt", out.ExpiresAt)
      .IntList("uploadedChunks", out.UploadedChunks)
      .Any("upload", [&](const Value& u) { return decodeUpload(u, out.Upload); })
      .Done();
}

Err decode(const Value& v, PartURLs& out) {
  return Reader(v).List<PartURL>("urls", out.URLs, decodePartURL).Time("expiresAt", out.ExpiresAt).Done();
}

// getJSON picks this overload by its result type, so ListBoxes can ask for a plain vector although
// the wire wraps it in an object.
Err decode(const Value& v, std::vector<Box>& out) {
  return Reader(v)
      .List<Box>("boxes", out, [](const Value& b, Box& box) { return decode(b, box); })
      .Done();
}

// A missing version stays 0, which PutManifest refuses.
Err decode(const Value& v, versionAnswer& out) { return Reader(v).Int("version", out.version).Done(); }

}  // namespace zelvo::api
