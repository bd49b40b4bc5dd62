// JSON helpers: parsing without exceptions, an exact compact encoder, and a
// reader for objects with the decoding rules the program uses everywhere:
// member names match without regard to letter case (an exact match wins),
// null leaves a field as it was, and strict readers refuse unknown members.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"
#include "base/time.h"

namespace zelvo::json {

using Value = nlohmann::json;           // what is read
using Ordered = nlohmann::ordered_json;  // what is written, in member order

extern const Err ErrSyntax;  // "json: ongeldige JSON"
extern const Err ErrType;    // "json: onverwacht type"
extern const Err ErrUnknown; // "json: onbekend veld"
extern const Err ErrDepth;   // "json: te diep genest"

// How deep arrays and objects may nest in what Parse accepts. No document
// the program reads comes near it; a hostile one could otherwise exhaust
// memory while the tree is built, or the stack of any code that walks it.
inline constexpr int kMaxDepth = 64;

// Parses one JSON text (nothing but white space may follow it). Texts that
// nest deeper than kMaxDepth are refused with ErrDepth before anything is
// built. Every JSON read from outside the program goes through here, so
// code walking a parsed tree may recurse without a bound of its own.
Result<Value> Parse(std::string_view text);

// Compact encoding, members in insertion order, no white space, no final
// line feed. Strings: no HTML escaping, U+2028 and U+2029 raw, each byte
// that is not valid UTF-8 replaced by U+FFFD, control characters escaped.
std::string Encode(const Ordered& v);
void EncodeString(std::string& out, std::string_view s);
// Unicode code points in `s`, each byte that is not part of a valid UTF-8
// sequence counting as one (the bytes EncodeString replaces by U+FFFD).
size_t CountCodePoints(std::string_view s);

// Values that encode the common field types.
Ordered TimeValue(const Time& t);
Ordered OptTimeValue(const std::optional<Time>& t);
// A list encoded element by element; always an array, [] when empty.
template <class T, class F>
Ordered List(const std::vector<T>& items, F encode) {
  Ordered a = Ordered::array();
  for (const auto& it : items) a.push_back(encode(it));
  return a;
}
Ordered StringList(const std::vector<std::string>& items);

// Reads the members of one object. Each call looks up a member and decodes
// it into the field; the first failure is kept and later calls do nothing.
class Reader {
 public:
  // `v` must be an object (null reads as an empty object).
  explicit Reader(const Value& v, bool strict = false);

  Reader& Str(std::string_view name, std::string& out);
  Reader& Int(std::string_view name, int64_t& out);
  Reader& Bool(std::string_view name, bool& out);
  Reader& Time(std::string_view name, zelvo::Time& out);
  Reader& OptTime(std::string_view name, std::optional<zelvo::Time>& out);
  Reader& StrList(std::string_view name, std::vector<std::string>& out);
  Reader& IntList(std::string_view name, std::vector<int64_t>& out);
  // Any value, decoded by `decode` (which sees a non-null value).
  Reader& Any(std::string_view name, const std::function<Err(const Value&)>& decode);
  template <class T>
  Reader& List(std::string_view name, std::vector<T>& out, const std::function<Err(const Value&, T&)>& decode) {
    return Any(name, [&](const Value& v) -> Err {
      if (!v.is_array()) return ErrType;
      std::vector<T> items;
      items.reserve(v.size());
      for (const auto& e : v) {
        T item{};
        if (Err err = decode(e, item)) return err;
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return {};
    });
  }

  // The first failure; for a strict reader also the first member that no
  // call asked for.
  Err Done();

 private:
  const Value* find(std::string_view name);
  const Value* obj_;
  bool strict_;
  Err err_;
  std::vector<std::string> seen_;  // exact keys matched so far
};

// Finds a member: the exact name first, else the first that matches
// without regard to ASCII letter case.
const Value* FindMember(const Value& obj, std::string_view name);

// Scalar decoding with the same rules as Reader.
Err DecodeInt(const Value& v, int64_t& out);
Err DecodeString(const Value& v, std::string& out);

}  // namespace zelvo::json
