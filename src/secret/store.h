// The secret store: a flat map from a name to a small byte string that
// survives a restart (the refresh token, development box keys). The
// system store keeps each secret in the Secret Service; the memory store
// keeps them for the life of the process (the self-test).
//
// Thread contract: every operation is safe from any thread, several at
// once (the system store keeps no state of its own; the memory store keeps
// its map under one mutex). A call to the system store may wait for the
// user to unlock the keyring: it ends with its context, and callers hold
// no lock across it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"

namespace zelvo::secret {

// Every operation checks the name first (ErrInvalidName); Set then checks
// the size (ErrTooLarge). Get of a name that holds nothing gives
// ErrNotFound, which callers treat as the absence of a secret.
// Any thread may call any operation; every operation ends when its context
// ends, also while it waits for the user (an unlock prompt of the system).
class Store {
 public:
  virtual ~Store() = default;
  // The value as a fresh copy the caller owns (and wipes).
  virtual Result<std::string> Get(const Context& ctx, std::string_view name) = 0;
  // Creates or replaces.
  virtual Err Set(const Context& ctx, std::string_view name, std::string_view value) = 0;
  // Deleting a name that holds nothing succeeds.
  virtual Err Delete(const Context& ctx, std::string_view name) = 0;
  // True for a store that keeps secrets outside the system's key storage;
  // the engine accepts such a store only for a service in development mode.
  virtual bool insecureStore() const { return false; }
};

extern const Err ErrInvalidName;    // "secret: ongeldige naam"
extern const Err ErrNotFound;       // "secret: niet gevonden"
extern const Err ErrTooLarge;       // "secret: waarde is te groot"
extern const Err ErrNoSystemStore;  // "secret: geen sleutelopslag op dit systeem"
// The system store is locked and was not unlocked: the user dismissed its
// prompt, or another call's prompt is open (one at a time), or the program
// is quitting.
extern const Err ErrLocked;         // "secret: sleutelopslag vergrendeld"

// 1 to 200 bytes of a-z 0-9 . - _ / :, split at "/" into segments that are
// neither empty nor "." nor "..".
bool ValidName(std::string_view name);

// Values hold at most this many bytes.
inline constexpr size_t kMaxValueSize = 16384;

// A store in memory for the life of the process.
std::shared_ptr<Store> NewMemory();

// The system's store: the Secret Service over the D-Bus session bus. It is
// not contacted here; when no Secret Service answers, each operation fails
// with an error that wraps ErrNoSystemStore (never silently keeping secrets
// in memory instead). A locked collection is unlocked through the system's
// prompt, one prompt at a time: a call that finds the store locked while
// another call's prompt is open fails at once with ErrLocked rather than
// wait for a person, and so does one whose prompt is dismissed. After a
// dismissal only writes ask again; reads fail with ErrLocked until the
// store is unlocked.
Result<std::shared_ptr<Store>> NewOS();

// Ends every call of the system store still running, waiting on the bus or
// on a prompt, and makes later calls that would need a prompt fail with
// ErrLocked: the program is quitting and nobody will answer. Safe from any
// thread, any number of times.
void StopWaiting();

}  // namespace zelvo::secret
