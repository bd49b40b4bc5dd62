/*
 * Parses JSON text under a nesting limit, writes ordered values as compact JSON, and decodes
 * object members into typed variables. Encoding goes through encodeValue and EncodeString, which
 * repairs invalid UTF-8. On the decoding side a Reader's typed methods go through find, which
 * records the keys it meets; the first error stays in err_ and makes later reads do nothing. Done
 * must come last, since it returns that error and, in strict mode, looks for keys that were not
 * read.
 */
#include "base/json.h"
#include "base/strings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelvo::json {

const Err ErrSyntax = Err::New("json: ongeldige JSON");
const Err ErrType = Err::New("json: onverwacht type");
const Err ErrUnknown = Err::New("json: onbekend veld");
const Err ErrDepth = Err::New("json: te diep genest");

namespace {


// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // Range of the second byte. It is narrowed below for lead bytes that could otherwise start an
  // overlong form, a surrogate or a value above U+10FFFF: E0 80 80 is refused because 80 is below
  // A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes, C0 and C1 (always overlong) and F5 upwards cannot start a
    // sequence.
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

void encodeValue(std::string& out, const Ordered& v) {
  switch (v.type()) {
    case Ordered::value_t::null:
    case Ordered::value_t::discarded:
      out += "null";
      return;
    case Ordered::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Ordered::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return;
    case Ordered::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return;
    case Ordered::value_t::number_float:
    case Ordered::value_t::binary:
      // The library formats floats itself and writes a non-finite one as null.
      out += v.dump();
      return;
    case Ordered::value_t::string:
      EncodeString(out, v.get_ref<const std::string&>());
      return;
    case Ordered::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        encodeValue(out, e);
      }
      out += ']';
      return;
    }
    case Ordered::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        EncodeString(out, it.key());
        out += ':';
        encodeValue(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

// Whether the brackets of `text` nest deeper than kMaxDepth. Outside
// strings the only bytes that open and close a level are the four
// brackets, so a single pass over the bytes sees the nesting without
// building anything; the parser judges everything else afterwards.
bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // If the backslash is the last byte, this steps past the end and the loop simply stops.
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // Exactly kMaxDepth open levels pass; one more is refused.
        if (++depth > kMaxDepth) return true;
        break;
      case ']':
      case '}':
        // Staying at 0 matters: a negative count would let the brackets after it nest deeper than
        // the limit unnoticed.
        if (depth > 0) --depth;  // unbalanced: the parser refuses it
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  // Runs first, so that text nested too deeply is refused before the parser builds any value from
  // it.
  if (tooDeep(text)) return Fail(ErrDepth);
  // With exceptions off, a syntax error comes back as a discarded value, tested next.
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail(ErrSyntax);
  return v;
}

// Appends to `out` without clearing it. Valid UTF-8 is copied unescaped; a byte that starts no
// valid sequence is replaced alone and reading resumes at the next one. So E2 82 41 gives two
// replacements and then "A".
void EncodeString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

// An invalid byte counts as one, matching the single replacement EncodeString writes for it.
// Stepping by 1 there also keeps the loop moving.
size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    size_t n = utf8Len(s, i);
    i += n ? n : 1;
  }
  return count;
}

std::string Encode(const Ordered& v) {
  std::string out;
  encodeValue(out, v);
  return out;
}

Ordered TimeValue(const Time& t) { return t.Format(); }

Ordered OptTimeValue(const std::optional<Time>& t) {
  if (!t) return nullptr;
  return t->Format();
}

Ordered StringList(const std::vector<std::string>& items) {
  // Starts as an array, so that an empty list encodes as [] and not as null.
  Ordered a = Ordered::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

// An exact key wins over one that EqualFold accepts; among several of the latter, the first in
// iteration order is taken. The pointer leads into `obj` and is valid only as long as that value
// is.
const Value* FindMember(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), name)) return &i.value();
  }
  return nullptr;
}

Err DecodeInt(const Value& v, int64_t& out) {
  if (v.is_number_unsigned()) {  // checked first: is_number_integer() is true for it too
    uint64_t u = v.get<uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 gives ErrType instead of wrapping to a
    // negative number.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return ErrType;
    out = static_cast<int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return {};
  }
  return ErrType;  // fractions, exponents and other types do not fit an integer
}

Err DecodeString(const Value& v, std::string& out) {
  if (!v.is_string()) return ErrType;
  out = v.get<std::string>();
  return {};
}

// Keeps a pointer, so `v` must outlive the Reader. A null is accepted and acts like an object
// without members.
Reader::Reader(const Value& v, bool strict) : obj_(&v), strict_(strict) {
  if (!v.is_object() && !v.is_null()) err_ = ErrType;
}

const Value* Reader::find(std::string_view name) {
  if (err_ || !obj_->is_object()) return nullptr;
  auto it = obj_->find(std::string(name));
  if (it != obj_->end()) {
    // Stores the document's spelling, not the requested one, because Done compares keys exactly.
    seen_.push_back(it.key());
    return &*it;
  }
  for (auto i = obj_->begin(); i != obj_->end(); ++i) {
    if (EqualFold(i.key(), name)) {
      seen_.push_back(i.key());
      return &i.value();
    }
  }
  return nullptr;
}

// The base of the typed readers. An absent or null member leaves the target unchanged, so a
// default set beforehand survives. A failure reads like: veld "x": json: onverwacht type.
Reader& Reader::Any(std::string_view name, const std::function<Err(const Value&)>& decode) {
  const Value* v = find(name);
  if (!v || v->is_null()) return *this;
  if (Err e = decode(*v)) err_ = Wrap(std::string("veld \"") + std::string(name) + "\"", e);
  return *this;
}

Reader& Reader::Str(std::string_view name, std::string& out) {
  return Any(name, [&](const Value& v) { return DecodeString(v, out); });
}

Reader& Reader::Int(std::string_view name, int64_t& out) {
  return Any(name, [&](const Value& v) { return DecodeInt(v, out); });
}

Reader& Reader::Bool(std::string_view name, bool& out) {
  return Any(name, [&](const Value& v) -> Err {
    if (!v.is_boolean()) return ErrType;
    out = v.get<bool>();
    return {};
  });
}

namespace {
// A time in its text form, into a Time or an optional one.
template <class T>
Err decodeTimeText(const Value& v, T& out) {
  if (!v.is_string()) return ErrType;
  auto t = zelvo::Time::Parse(v.get_ref<const std::string&>());
  if (!t) return t.error();
  // Assigned only after a successful parse; for an optional this also gives it a value.
  out = *t;
  return {};
}
}  // namespace

Reader& Reader::Time(std::string_view name, zelvo::Time& out) {
  return Any(name, [&](const Value& v) { return decodeTimeText(v, out); });
}

// A null member does not reset `out`: an optional that already holds a time keeps it.
Reader& Reader::OptTime(std::string_view name, std::optional<zelvo::Time>& out) {
  return Any(name, [&](const Value& v) { return decodeTimeText(v, out); });
}

Reader& Reader::StrList(std::string_view name, std::vector<std::string>& out) {
  return List<std::string>(name, out, [](const Value& v, std::string& s) { return DecodeString(v, s); });
}

Reader& Reader::IntList(std::string_view name, std::vector<int64_t>& out) {
  return List<int64_t>(name, out, [](const Value& v, int64_t& n) { return DecodeInt(v, n); });
}

Err Reader::Done() {
  if (err_) return err_;
  if (strict_ && obj_->is_object()) {
    for (auto i = obj_->begin(); i != obj_->end(); ++i) {
      // If the document has both "name" and "Name" and only "name" was read, the other is reported
      // as unknown.
      bool known = std::find(seen_.begin(), seen_.end(), i.key()) != seen_.end();
      if (!known) return Wrap(std::string("veld \"") + i.key() + "\"", ErrUnknown);
    }
  }
  return {};
}

}  // namespace zelvo::json
