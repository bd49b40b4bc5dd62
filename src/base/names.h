// Enumerations whose values each have one name, kept in a table in the
// enum's order.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace zelvo {

// The value of E whose name in `names` (one per value, in order) is `name`,
// exactly; nullopt for a name not there.
template <typename E, size_t N>
constexpr std::optional<E> EnumNamed(const std::string_view (&names)[N], std::string_view name) {
  for (size_t k = 0; k < N; ++k) {
    if (names[k] == name) return static_cast<E>(k);
  }
  return std::nullopt;
}

}  // namespace zelvo
