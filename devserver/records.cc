#include "devserver/records.h"

#include <algorithm>

namespace zelvo::devserver {

Err Refuse(int status, std::string code, std::vector<int64_t> missing) {
  std::string text = "devserver: " + code;
  return Err::WithPayload(Refusal{status, std::move(code), std::move(missing), {}}, std::move(text));
}

std::string ErrorBody(const Refusal& r) {
  json::Ordered o = json::Ordered::object();
  o["error"] = r.code;
  o["missing"] = json::List(r.missing, [](int64_t i) { return json::Ordered(i); });
  return json::Encode(o);
}

int64_t ChunkCount(int64_t plainSize) {
  if (plainSize <= 0) return 1;
  return (plainSize + kChunkSize - 1) / kChunkSize;
}

int64_t PlainLength(int64_t plainSize, int64_t index) {
  int64_t n = plainSize - index * kChunkSize;
  return std::clamp<int64_t>(n, 0, kChunkSize);
}

int64_t FileRec::PieceCount() const {
  if (!Parts()) return chunks;
  return (chunks + blocksPerPart - 1) / blocksPerPart;
}

std::pair<int64_t, int64_t> FileRec::ChunkRange(int64_t n) const {
  if (!Parts()) return {n, n + 1};
  return {n * blocksPerPart, std::min(chunks, (n + 1) * blocksPerPart)};
}

int64_t FileRec::ExpectedSize(int64_t n) const {
  auto [first, end] = ChunkRange(n);
  int64_t total = 0;
  for (int64_t i = first; i < end; ++i) total += PlainLength(PlainSize(), i) + kTagSize;
  return total;
}

std::vector<int64_t> FileRec::HeldChunks() const {
  std::vector<int64_t> out;
  for (const auto& [n, piece] : pieces) {
    auto [first, end] = ChunkRange(n);
    for (int64_t i = first; i < end; ++i) out.push_back(i);
  }
  return out;
}

std::vector<int64_t> FileRec::MissingChunks() const {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < chunks; ++i) {
    if (!pieces.contains(PieceOf(i))) out.push_back(i);
  }
  return out;
}

void FileRec::KeepCredential(Credential c) {
  while (credentials.size() >= kMaxCredentials) credentials.erase(credentials.begin());
  credentials.push_back(std::move(c));
}

FileRec* BoxRec::FindFile(std::string_view fileId) {
  for (auto& f : files) {
    if (f.id == fileId) return &f;
  }
  return nullptr;
}

int64_t BoxRec::TotalBytes() const {
  int64_t total = 0;
  for (const auto& f : files) total += f.PlainSize();
  return total;
}

namespace {

json::Ordered fileDisk(const FileRec& f) {
  json::Ordered o = json::Ordered::object();
  o["id"] = f.id;
  o["chunks"] = f.chunks;
  o["cipherSize"] = f.cipherSize;
  o["mode"] = f.mode;
  o["blocksPerPart"] = f.blocksPerPart;
  o["complete"] = f.complete;
  o["credentials"] = json::List(f.credentials, [](const Credential& c) {
    json::Ordered e = json::Ordered::object();
    e["hash"] = c.hash;
    e["expiresAt"] = c.expiresAt.Format();
    return e;
  });
  return o;
}

Err decodeCredential(const json::Value& v, Credential& out) {
  json::Reader r(v, /*strict=*/true);
  r.Str("hash", out.hash).Time("expiresAt", out.expiresAt);
  return r.Done();
}

Err checkFile(const FileRec& f) {
  if (f.mode != "blocks" && f.mode != "parts") return json::ErrType;
  if (f.Parts() && (f.blocksPerPart < 2 || f.blocksPerPart > 8)) return json::ErrType;
  if (f.chunks < 1 || f.chunks > kMaxChunks) return json::ErrType;
  return {};
}

Err decodeFile(const json::Value& v, FileRec& f) {
  json::Reader r(v, /*strict=*/true);
  r.Str("id", f.id)
      .Int("chunks", f.chunks)
      .Int("cipherSize", f.cipherSize)
      .Str("mode", f.mode)
      .Int("blocksPerPart", f.blocksPerPart)
      .Bool("complete", f.complete)
      // Folders written before the pieces left the record: the folder of
      // the file is what counts.
      .Any("pieces", [](const json::Value&) { return Err(); })
      .List<Credential>("credentials", f.credentials, decodeCredential);
  if (Err e = r.Done()) return e;
  return checkFile(f);
}

}  // namespace

std::string EncodeBoxRec(const BoxRec& b) {
  json::Ordered o = json::Ordered::object();
  o["id"] = b.id;
  o["owner"] = b.owner;
  o["recipientEmail"] = b.recipient;
  o["status"] = b.status;
  o["expiresAt"] = b.expiresAt.Format();
  o["createdAt"] = b.createdAt.Format();
  o["sharedAt"] = json::OptTimeValue(b.sharedAt);
  o["seq"] = b.seq;
  o["manifestVersion"] = b.manifestVersion;
  o["journal"] = b.journal;
  o["files"] = json::List(b.files, fileDisk);
  return json::Encode(o);
}

Result<BoxRec> DecodeBoxRec(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  BoxRec b;
  json::Reader r(*v, /*strict=*/true);
  r.Str("id", b.id)
      .Str("owner", b.owner)
      .Str("recipientEmail", b.recipient)
      .Str("status", b.status)
      .Time("expiresAt", b.expiresAt)
      .Time("createdAt", b.createdAt)
      .OptTime("sharedAt", b.sharedAt)
      .Int("seq", b.seq)
      .Int("manifestVersion", b.manifestVersion)
      .Int("journal", b.journal)
      .List<FileRec>("files", b.files, decodeFile);
  if (Err e = r.Done()) return Fail(e);
  return b;
}

std::string JournalNewFile(const FileRec& f) {
  json::Ordered o = json::Ordered::object();
  o["op"] = "file";
  o["id"] = f.id;
  o["chunks"] = f.chunks;
  o["cipherSize"] = f.cipherSize;
  o["mode"] = f.mode;
  o["blocksPerPart"] = f.blocksPerPart;
  return json::Encode(o);
}

std::string JournalCredential(std::string_view fileId, const Credential& c) {
  json::Ordered o = json::Ordered::object();
  o["op"] = "credential";
  o["file"] = std::string(fileId);
  o["hash"] = c.hash;
  o["expiresAt"] = c.expiresAt.Format();
  return json::Encode(o);
}

namespace {
std::string fileOp(std::string_view op, std::string_view fileId) {
  json::Ordered o = json::Ordered::object();
  o["op"] = std::string(op);
  o["file"] = std::string(fileId);
  return json::Encode(o);
}
}  // namespace

std::string JournalComplete(std::string_view fileId) { return fileOp("complete", fileId); }
std::string JournalDeleteFile(std::string_view fileId) { return fileOp("delete", fileId); }

Err ApplyJournalLine(BoxRec& b, std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return v.error();
  std::string op;
  json::Reader head(*v);
  head.Str("op", op);
  if (Err e = head.Done()) return e;
  json::Reader r(*v, /*strict=*/true);
  r.Str("op", op);
  if (op == "file") {
    FileRec f;
    r.Str("id", f.id).Int("chunks", f.chunks).Int("cipherSize", f.cipherSize).Str("mode", f.mode).Int(
        "blocksPerPart", f.blocksPerPart);
    if (Err e = r.Done()) return e;
    if (Err e = checkFile(f)) return e;
    if (b.FindFile(f.id)) return Err::New("devserver: bestand " + f.id + " staat al in het pakket");
    b.files.push_back(std::move(f));
    return {};
  }
  std::string fileId;
  Credential c;
  r.Str("file", fileId);
  if (op == "credential") r.Str("hash", c.hash).Time("expiresAt", c.expiresAt);
  if (Err e = r.Done()) return e;
  FileRec* f = b.FindFile(fileId);
  if (!f) return Err::New("devserver: journaal noemt onbekend bestand " + fileId);
  if (op == "credential") {
    f->KeepCredential(std::move(c));
  } else if (op == "complete") {
    f->complete = true;
    f->credentials.clear();
  } else if (op == "delete") {
    std::erase_if(b.files, [&](const FileRec& x) { return x.id == fileId; });
  } else {
    return Err::New("devserver: onbekende regel in het journaal: " + op);
  }
  return {};
}

json::Ordered FileJSON(const FileRec& f) {
  json::Ordered o = json::Ordered::object();
  o["fileId"] = f.id;
  o["chunks"] = f.chunks;
  o["cipherSize"] = f.cipherSize;
  o["status"] = f.complete ? "complete" : "uploading";
  return o;
}

json::Ordered BoxJSON(const BoxRec& b) {
  json::Ordered o = json::Ordered::object();
  o["id"] = b.id;
  o["status"] = b.status;
  o["recipientEmail"] = b.recipient;
  o["expiresAt"] = b.expiresAt.Format();
  o["createdAt"] = b.createdAt.Format();
  o["sharedAt"] = json::OptTimeValue(b.sharedAt);
  o["fileCount"] = static_cast<int64_t>(b.files.size());
  o["totalBytes"] = b.TotalBytes();
  o["manifestVersion"] = b.manifestVersion;
  o["files"] = json::List(b.files, FileJSON);
  return o;
}

namespace {
json::Ordered partURLsList(const std::vector<PartURL>& urls) {
  return json::List(urls, [](const PartURL& u) {
    json::Ordered e = json::Ordered::object();
    e["part"] = u.part;
    e["url"] = u.url;
    return e;
  });
}
}  // namespace

json::Ordered TicketJSON(const Ticket& t) {
  json::Ordered o = json::Ordered::object();
  o["urlTemplate"] = t.urlTemplate;
  o["expiresAt"] = json::OptTimeValue(t.expiresAt);
  o["uploadedChunks"] = json::List(t.uploadedChunks, [](int64_t i) { return json::Ordered(i); });
  json::Ordered up = json::Ordered::object();
  up["mode"] = t.mode;
  up["blocksPerPart"] = t.blocksPerPart;
  up["parts"] = t.parts;
  up["urls"] = partURLsList(t.urls);
  up["complete"] = t.complete;
  o["upload"] = std::move(up);
  return o;
}

json::Ordered PartURLsJSON(const std::vector<PartURL>& urls, const std::optional<Time>& expiresAt) {
  json::Ordered o = json::Ordered::object();
  o["urls"] = partURLsList(urls);
  o["expiresAt"] = json::OptTimeValue(expiresAt);
  return o;
}

}  // namespace zelvo::devserver
