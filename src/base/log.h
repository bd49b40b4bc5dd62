// The structured logger: one JSON object per line, "time", "level" and
// "msg" first, then the caller's attributes in the order given. Secrets,
// tokens and keys never go into an attribute.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/time.h"

namespace zelvo::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One named value of a record.
struct Attr {
  std::string key;
  json::Ordered value;

  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, size_t v) : key(std::move(k)), value(static_cast<uint64_t>(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Err& v) : key(std::move(k)), value(v.Text()) {}
  Attr(std::string k, const Time& v) : key(std::move(k)), value(v.Format()) {}
};

// Where log lines go. Write gives the count written.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

class Handler;

// A cheap copyable handle. The default logger discards every record.
class Logger {
 public:
  Logger() = default;
  // JSON lines into `w`, records below `min` dropped.
  static Logger JSON(std::shared_ptr<Writer> w, Level min = Level::Info);
  // JSON lines on standard error at level information: the default when
  // no logger is given.
  static Logger Stderr();
  static Logger Discard() { return Logger(); }

  bool Enabled(Level l) const;
  void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  // Whether this logger writes anywhere.
  explicit operator bool() const { return h_ != nullptr; }

 private:
  explicit Logger(std::shared_ptr<Handler> h) : h_(std::move(h)) {}
  std::shared_ptr<Handler> h_;
};

// The text of one record as the handler writes it, line feed included.
std::string FormatRecord(const Time& t, Level l, std::string_view msg, std::initializer_list<Attr> attrs);

}  // namespace zelvo::log
