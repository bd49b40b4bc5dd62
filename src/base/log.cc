#include "base/log.h"

#include <unistd.h>

namespace zelvo::log {

namespace {

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

class StderrWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(2, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }
};

}  // namespace

class Handler {
 public:
  Handler(std::shared_ptr<Writer> w, Level min) : w_(std::move(w)), min_(min) {}
  bool enabled(Level l) const { return static_cast<int>(l) >= static_cast<int>(min_); }
  void handle(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
    std::string line = FormatRecord(Time::Now(), l, msg, attrs);
    std::lock_guard lk(mu_);  // one record reaches the writer as one whole line
    Ignore(w_->Write(line), "a failed write drops the record; nothing to report it to");
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Writer> w_;
  Level min_;
};

std::string FormatRecord(const Time& t, Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  json::Ordered o = json::Ordered::object();
  o["time"] = t.Format();
  o["level"] = levelName(l);
  o["msg"] = std::string(msg);
  for (const auto& a : attrs) o[a.key] = a.value;
  std::string line = json::Encode(o);
  line += '\n';
  return line;
}

Logger Logger::JSON(std::shared_ptr<Writer> w, Level min) {
  return Logger(std::make_shared<Handler>(std::move(w), min));
}

Logger Logger::Stderr() {
  static Logger l = JSON(std::make_shared<StderrWriter>());
  return l;
}

bool Logger::Enabled(Level l) const { return h_ && h_->enabled(l); }

void Logger::Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(l)) return;
  h_->handle(l, msg, attrs);
}

}  // namespace zelvo::log
