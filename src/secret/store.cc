/*
 * Defines the error values callers compare against and a name check that bounds length and bytes
 * itself, then leaves the segment rules to PlainSegments.
 */
#include "secret/store.h"

#include "base/strings.h"

namespace zelvo::secret {

const Err ErrInvalidName = Err::New("secret: ongeldige naam");
const Err ErrNotFound = Err::New("secret: niet gevonden");
const Err ErrTooLarge = Err::New("secret: waarde is te groot");
const Err ErrNoSystemStore = Err::New("secret: geen sleutelopslag op dit systeem");
const Err ErrLocked = Err::New("secret: sleutelopslag vergrendeld");

namespace {
bool allowedByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' ||
         c == '/' || c == ':';
}
}  // namespace

bool ValidName(std::string_view name) {
  // The cap counts bytes: a 200-byte name goes on to the next checks, 201 fails.
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    if (!allowedByte(c)) return false;
  }
  return PlainSegments(name);
}

}  // namespace zelvo::secret
