// Recipient addresses as boxes and share links check them: blanks around
// them removed, lower case, one "@" with a dot after it.
#pragma once

#include <string_view>

namespace zelvo::engine {

// A box's recipient: no blank and no "@" around one "@", and a dot in the
// part after it with something on both sides.
bool validRecipient(std::string_view address);
// The same, also without a comma, semicolon, angle bracket or double
// quote: the one address a share goes to.
bool validShareRecipient(std::string_view address);

}  // namespace zelvo::engine
