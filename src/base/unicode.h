// File names as people see them: two names that look the same are the
// same name, whichever way the system composed their accents.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelvo {

// `name` (UTF-8) in Unicode normalisation form C, the key under which a box
// holds a name once: "café.txt" typed on one system and decomposed by
// another give one key. Text that is not valid UTF-8 is its own key.
std::string NameKey(std::string_view name);

}  // namespace zelvo
