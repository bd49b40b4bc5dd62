// A loopback server that answers the client's requests with whatever a
// test sets for "METHOD target", and records every request it gets.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/testing/server.h"

namespace zelvo::api {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second;
  }
};

struct Answer {
  int status = 200;
  std::string body;
  httplib::Headers headers;
};

class FakeService {
 public:
  FakeService() {
    auto handle = [this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lk(mu_);
      seen_.push_back(Seen{r.method, r.target, r.body, r.headers});
      auto it = answers_.find(r.method + " " + r.target);
      if (it == answers_.end()) {
        w.status = 599;
        w.set_content("no answer set for " + r.method + " " + r.target, "text/plain");
        return;
      }
      w.status = it->second.status;
      for (const auto& [k, v] : it->second.headers) w.set_header(k, v);
      w.body = it->second.body;
    };
    srv_.Http().Get(".*", handle).Post(".*", handle).Put(".*", handle).Delete(".*", handle);
    srv_.Start();
  }

  std::string Origin() const { return srv_.Origin(); }

  void Set(const std::string& key, Answer a) {
    std::lock_guard lk(mu_);
    answers_[key] = std::move(a);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void Forget() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<Seen> seen_;                 // guarded by mu_
  net::TestServer srv_;                    // last: stopped before what its handlers use goes
};

}  // namespace zelvo::api
