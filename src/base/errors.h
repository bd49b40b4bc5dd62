// Error values: a cheap, copyable handle to an immutable error with a text,
// optional causes and an optional typed payload. Fixed errors are compared
// by identity, typed records are found through any wrapping.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

namespace zelvo {

class Err;

namespace detail {
struct ErrNode {
  std::string text;
  std::vector<Err> causes;
  std::shared_ptr<const void> payload;
  std::type_index payloadType = typeid(void);
};
}  // namespace detail

// Err is either empty (no error) or refers to one immutable error node.
// Copies share the node, so identity survives copying. A dropped Err is a
// compile warning (an error in CI builds); see Ignore below.
class [[nodiscard]] Err {
 public:
  Err() = default;

  // A new distinct error with the given text: the way fixed errors are made.
  static Err New(std::string text);

  // An error carrying a typed record; `text` is its text form and `cause`
  // stays reachable by unwrapping.
  template <class T>
  static Err WithPayload(T value, std::string text, Err cause = {});

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The text form; empty for no error.
  const std::string& Text() const;
  // Direct causes (one for a wrapping error, several for a joined one).
  const std::vector<Err>& Causes() const;
  // The first direct cause, or no error.
  Err Unwrap() const;

  // Identity: the same node, not merely the same text.
  bool operator==(const Err& o) const { return node_ == o.node_; }

 private:
  template <class T>
  friend const T* As(const Err& err);
  friend Err Wrap(std::string_view step, const Err& err);
  friend Err Join(std::vector<Err> errs);
  explicit Err(std::shared_ptr<const detail::ErrNode> n) : node_(std::move(n)) {}
  static Err make(std::string text, std::vector<Err> causes,
                  std::shared_ptr<const void> payload, std::type_index t);

  std::shared_ptr<const detail::ErrNode> node_;
};

// "step: inner text", keeping `err` reachable. Wrapping no error gives none.
Err Wrap(std::string_view step, const Err& err);

// Several errors in one: the texts joined by line feeds; each stays
// reachable. Empty entries are dropped; none left gives no error, and a
// single one is returned as it is.
Err Join(std::vector<Err> errs);
inline Err Join(std::initializer_list<Err> errs) { return Join(std::vector<Err>(errs)); }

// Whether `target` is `err` or any error reachable from it.
bool Is(const Err& err, const Err& target);

// The first payload of type T reachable from `err` (depth first, the error
// itself first), or nullptr.
template <class T>
const T* As(const Err& err) {
  if (!err) return nullptr;
  const auto& n = *err.node_;
  if (n.payload && n.payloadType == std::type_index(typeid(T))) {
    return static_cast<const T*>(n.payload.get());
  }
  for (const auto& c : n.causes) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

template <class T>
Err Err::WithPayload(T value, std::string text, Err cause) {
  std::vector<Err> causes;
  if (cause) causes.push_back(std::move(cause));
  return make(std::move(text), std::move(causes),
              std::make_shared<const T>(std::move(value)), typeid(T));
}

// The value of an operation that can fail, or its error. A class rather
// than an alias of std::expected so that a dropped Result, like a dropped
// Err, is a compile warning.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Err> {
  using Base = std::expected<T, Err>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
template <class T>
struct IsUnexpected : std::false_type {};
template <class E>
struct IsUnexpected<std::unexpected<E>> : std::true_type {};
}  // namespace detail

// Comparisons of a Result with another, with a plain value and with an
// error. std::expected has them too, but its comparison with a plain value
// takes any type, also a Result, so for a class derived from it the calls
// would be ambiguous; these match exactly and win.
template <class T, class U>
bool operator==(const Result<T>& a, const Result<U>& b) {
  return static_cast<const std::expected<T, Err>&>(a) == static_cast<const std::expected<U, Err>&>(b);
}
template <class T, class U>
  requires(!std::is_void_v<T> && !detail::IsResult<U>::value && !detail::IsUnexpected<U>::value)
bool operator==(const Result<T>& a, const U& v) {
  return a.has_value() && *a == v;
}
template <class T, class E>
bool operator==(const Result<T>& a, const std::unexpected<E>& e) {
  return !a.has_value() && a.error() == e.error();
}

// `return Fail(err);` from a function returning Result<T>.
inline std::unexpected<Err> Fail(Err err) { return std::unexpected<Err>(std::move(err)); }

// The error of a Result, or no error.
template <class T>
Err ErrOf(const std::expected<T, Err>& r) {
  return r ? Err() : r.error();
}

// Drops an error on purpose. Err and Result must not be dropped silently
// (the build treats that as an error); where nothing can be done with a
// failure, say why at the call: Ignore(f.Close(), "only read from").
inline void Ignore(const Err&, std::string_view why) { (void)why; }
template <class T>
void Ignore(const std::expected<T, Err>&, std::string_view why) {
  (void)why;
}

}  // namespace zelvo
