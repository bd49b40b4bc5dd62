/*
 * Each call asks the engine for the signed-in connection and hands its error straight back when
 * there is none, so nothing about a connection is remembered between two calls. Registering a
 * file, asking for part URLs and completing a file send their outcome through observed, while the
 * two calls that carry sealed bytes return theirs as it came.
 */
#include "engine/late_api.h"

#include "engine/engine.h"
#include "engine/serverconn.h"

namespace zelvo::engine {

// The result comes back unchanged either way; a success skips the look at the error, and only an
// error that AsError recognises reaches observe.
template <class T>
Result<T> lateAPI::observed(Result<T> r) {
  if (!r) {
    if (const core::Error* rec = core::AsError(r.error())) e_.observe(*rec);
  }
  return r;
}

Err lateAPI::observed(Err err) {
  if (const core::Error* rec = core::AsError(err)) e_.observe(*rec);
  return err;
}

Result<api::Ticket> lateAPI::RegisterFile(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                          int64_t chunks, int64_t cipherSize) {
  // conn shares ownership of the server for the length of the call, so the object stays alive even
  // if the engine lets go of it meanwhile.
  auto conn = e_.signedIn(ctx);
  if (!conn) return Fail(conn.error());
  return observed((*conn)->api->RegisterFile(ctx, boxID, fileID, chunks, cipherSize));
}

Result<api::PartURLs> lateAPI::PartURLs(const Context& ctx, std::string_view boxID, std::string_view fileID,
                                        std::span<const int64_t> parts) {
  auto conn = e_.signedIn(ctx);
  if (!conn) return Fail(conn.error());
  return observed((*conn)->api->PartURLs(ctx, boxID, fileID, parts));
}

Err lateAPI::PutBlock(const Context& ctx, std::string_view urlTemplate, int64_t index,
                      std::span<const uint8_t> sealed) {
  auto conn = e_.signedIn(ctx);
  if (!conn) return conn.error();
  return (*conn)->api->PutBlock(ctx, urlTemplate, index, sealed);
}

Err lateAPI::PutPart(const Context& ctx, std::string_view partURL, std::span<const std::span<const uint8_t>> sealed) {
  auto conn = e_.signedIn(ctx);
  if (!conn) return conn.error();
  return (*conn)->api->PutPart(ctx, partURL, sealed);
}

Err lateAPI::CompleteFile(const Context& ctx, std::string_view boxID, std::string_view fileID) {
  auto conn = e_.signedIn(ctx);
  if (!conn) return conn.error();
  return observed((*conn)->api->CompleteFile(ctx, boxID, fileID));
}

}  // namespace zelvo::engine
