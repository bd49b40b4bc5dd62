// Answers made of fuzz input for targets that drive a real client: a
// transport that hands out the answer it is given, cut to the length the
// request keeps exactly as the real transport cuts it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "net/http.h"

namespace zelvo::fuzz {

[[noreturn]] inline void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

// Fuzz input read as text, so that seeds are readable and mutations keep
// their shape: lines first, then the rest as one body.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next line without its line feed; empty once the input is used up.
  std::string_view line() {
    size_t n = rest_.find('\n');
    std::string_view l = rest_.substr(0, n);
    rest_.remove_prefix(n == std::string_view::npos ? rest_.size() : n + 1);
    return l;
  }
  // Whole numbers of a line, separated by blanks; other text is skipped.
  static std::vector<int64_t> numbers(std::string_view l) {
    std::vector<int64_t> out;
    size_t i = 0;
    while (i < l.size()) {
      if (l[i] < '0' || l[i] > '9') {
        ++i;
        continue;
      }
      int64_t v = 0;
      for (; i < l.size() && l[i] >= '0' && l[i] <= '9'; ++i) v = v < 1'000'000'000'000 ? v * 10 + (l[i] - '0') : v;
      out.push_back(v);
    }
    return out;
  }
  // Whatever is left.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The `i`th of `v`, or `def` when it has no such element.
inline int64_t at(const std::vector<int64_t>& v, size_t i, int64_t def) { return i < v.size() ? v[i] : def; }

// How deep the arrays and objects of a JSON text nest, found by the
// parser's event interface without building a tree (so without a bound of
// its own); nullopt when the text is not JSON. A second opinion on what the
// program's readers must refuse.
inline std::optional<int> jsonDepth(std::string_view text) {
  struct counter : nlohmann::json_sax<nlohmann::json> {
    int depth = 0, deepest = 0;
    bool open() {
      deepest = std::max(deepest, ++depth);
      return true;
    }
    bool close() {
      --depth;
      return true;
    }
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } c;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &c)) return std::nullopt;
  return c.deepest;
}

// Whether `text` is JSON nested deeper than the program's readers allow.
inline bool tooDeep(std::string_view text) {
  auto d = jsonDepth(text);
  return d && *d > json::kMaxDepth;
}

// The answers of one run, handed out in order; once they are used up
// every further request gets the last one again.
class Script final : public net::Transport {
 public:
  void add(net::Response r) { answers_.push_back(std::move(r)); }
  size_t requests() const { return requests_; }

  Result<net::Response> RoundTrip(const Context&, const net::Request& req) override {
    if (answers_.empty()) return Fail(net::ErrTransport);
    net::Response r = answers_[std::min(requests_, answers_.size() - 1)];
    ++requests_;
    size_t keep = req.limit ? req.limit(r.status) : net::kDefaultBodyLimit;
    if (r.body.size() > keep) {
      r.body.resize(keep);
      r.truncated = true;
    }
    return r;
  }

 private:
  std::vector<net::Response> answers_;
  size_t requests_ = 0;
};

}  // namespace zelvo::fuzz
