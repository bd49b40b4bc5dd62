// The S3 server on loopback for tests (tests/support/s3server.sh: a
// single-node Ceph cluster with its RADOS gateway), started once per test
// program on first use and stopped when the program ends, and a few signed
// requests to it that read past the development service.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "devserver/sigv4.h"
#include "devserver/util.h"
#include "net/curl_transport.h"
#include "support/tempdir.h"

namespace zelvo::testing {

class S3Store {
 public:
  // The program's server; Error() says why it did not start.
  static S3Store& Shared() {
    static S3Store* s = [] {
      auto* p = new S3Store;
      p->start();
      std::atexit([] { Shared().stop(); });
      return p;
    }();
    return *s;
  }

  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }
  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Bucket() const { return bucket_; }

  // The development service's arguments for this store.
  std::vector<std::string> DevServerArgs() const {
    return {"--storage",          "s3",           "--s3-endpoint",        endpoint_,
            "--s3-region",        region_,        "--s3-bucket",          bucket_,
            "--s3-access-key-file", dir_.path() + "/access-key", "--s3-secret-key-file", dir_.path() + "/secret-key"};
  }

  // One signed request on `path` ("/bucket/key"); the body kept whole.
  Result<net::Response> Do(const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& query = {}, std::string_view body = "") const {
    devserver::sigv4::Request r;
    r.method = method;
    r.path = path;
    r.query = query;
    r.headers["host"] = endpoint_.substr(endpoint_.find("://") + 3);
    r.payloadHash = devserver::SHA256Hex(body);
    std::string auth = devserver::sigv4::Authorize(keys_, r, Time::Now(), region_);
    net::Request req;
    req.method = method;
    req.url = endpoint_ + path;
    std::string q;
    for (const auto& [k, v] : query) {
      q += (q.empty() ? "?" : "&") + devserver::sigv4::URIEncode(k) + "=" + devserver::sigv4::URIEncode(v);
    }
    req.url += q;
    for (const auto& [k, v] : r.headers) {
      if (k != "host") req.headers.Set(k, v);
    }
    req.headers.Set("Authorization", auth);
    if (!body.empty() || method == "PUT" || method == "POST") {
      req.SetBody(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
    req.limit = [](int) { return size_t{256} << 20; };
    return net::DefaultTransport()->RoundTrip(Background(), req);
  }

  // The whole object "<box>/<file>", or empty when there is none.
  std::string Object(const std::string& boxID, const std::string& fileID) const {
    auto r = Do("GET", "/" + bucket_ + "/" + boxID + "/" + fileID);
    if (!r || r->status != 200) return "";
    return std::string(r->Text());
  }
  bool HasObject(const std::string& boxID, const std::string& fileID) const {
    auto r = Do("HEAD", "/" + bucket_ + "/" + boxID + "/" + fileID);
    return r && r->status == 200;
  }
  // The multipart uploads under way for the object, as the store lists them.
  std::string Uploads(const std::string& boxID, const std::string& fileID) const {
    auto r = Do("GET", "/" + bucket_, {{"uploads", ""}, {"prefix", boxID + "/" + fileID}});
    return r ? std::string(r->Text()) : "";
  }

 private:
  void start() {
    // The server CTest started for every test that needs one (ZELVO_S3_DIR).
    if (const char* shared = std::getenv("ZELVO_S3_DIR"); shared && *shared) {
      dir_ = std::string(shared);
      owned_ = false;
      readSettings();
      return;
    }
    dir_.Own();
    std::string script = std::string(ZELVO_SOURCE_DIR) + "/tests/support/s3server.sh";
    std::string cmd = "'" + script + "' start '" + dir_.path() + "' " + std::to_string(::getpid()) + " >'" +
                      dir_.path() + "/start.log' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      auto log = fs::ReadFile(dir_.path() + "/start.log");
      error_ = "tests/support/s3server.sh start failed: " + (log ? *log : std::string("?"));
      return;
    }
    readSettings();
  }
  void readSettings() {
    auto read = [&](const std::string& name) {
      auto t = fs::ReadFile(dir_.path() + "/" + name);
      return t ? devserver::Trim(*t) : std::string();
    };
    endpoint_ = read("endpoint");
    region_ = read("region");
    bucket_ = read("bucket");
    keys_ = {read("access-key"), read("secret-key")};
    if (endpoint_.empty() || bucket_.empty() || keys_.secretKey.empty()) {
      error_ = "the S3 server in " + dir_.path() + " wrote no settings";
    }
  }
  void stop() {
    if (!owned_) return;
    std::string cmd = "'" + std::string(ZELVO_SOURCE_DIR) + "/tests/support/s3server.sh' stop '" + dir_.path() +
                      "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;  // the folder stays, with the logs
    std::error_code ec;
    std::filesystem::remove_all(dir_.path(), ec);
  }

  // The server's folder: its own temporary one, or the shared one.
  class Dir {
   public:
    Dir& operator=(std::string p) {
      path_ = std::move(p);
      return *this;
    }
    void Own() {
      own_ = std::make_unique<TempDir>();
      path_ = own_->path();
    }
    const std::string& path() const { return path_; }

   private:
    std::unique_ptr<TempDir> own_;
    std::string path_;
  };

  Dir dir_;
  bool owned_ = true;
  std::string error_, endpoint_, region_, bucket_;
  devserver::sigv4::Keys keys_;
};

}  // namespace zelvo::testing
