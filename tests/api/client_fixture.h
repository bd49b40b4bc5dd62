// The fixture of the client tests: a client of the fake service over real
// HTTP, with a token source a test can make fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <span>
#include <string>

#include "api/client.h"
#include "fake_service.h"
#include "net/curl_transport.h"
#include "support/matchers.h"

namespace zelvo::api {

inline void PrintTo(const Error& e, std::ostream* os) {
  *os << "{" << e.Status << ", \"" << e.Code << "\", missing " << ::testing::PrintToString(e.Missing) << ", retry "
      << std::chrono::duration_cast<std::chrono::milliseconds>(e.RetryAfter).count() << " ms}";
}

namespace testcases {

inline const std::string kBox = "0c6f1f1e-4d3b-4a59-9b1e-2f0b7c1d9e00";
inline const std::string kFile = "5d2a7c3e-1b4f-4e6a-8c9d-0a1b2c3d4e5f";
inline const std::string kBoxPath = "/api/v1/boxes/" + kBox;
inline const std::string kFilePath = kBoxPath + "/files/" + kFile;

inline std::string boxJSON(const std::string& id = kBox) {
  return R"({"id":")" + id +
         R"(","status":"open","recipientEmail":"r@x.nl","expiresAt":"2030-01-01T00:00:00Z",)"
         R"("createdAt":"2024-05-01T09:30:00Z","sharedAt":null,"fileCount":1,"totalBytes":10,)"
         R"("manifestVersion":3,"files":[{"fileId":")" +
         kFile + R"(","chunks":1,"cipherSize":26,"status":"complete"}]})";
}
inline const std::string kConfig =
    R"({"authMode":"entra","entra":{"clientId":"c1","authority":"https://login.example/t","apiScope":"api://s/.default"},)"
    R"("chunkSize":4194304,"maxFileBytes":1000,"maxBoxBytes":2000,"maxExpiryDays":30})";

inline std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The Error an operation failed with; a test failure when it carries none.
inline Error errorOf(const Err& e) {
  const Error* rec = AsError(e);
  EXPECT_NE(rec, nullptr) << "no service Error in \"" << e.Text() << "\"";
  return rec ? *rec : Error{};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { c_ = newClient(svc_.Origin()); }

  std::shared_ptr<Client> newClient(const std::string& server) {
    auto c = New(
        server,
        [this](const Context&) -> Result<std::string> {
          ++tokenCalls_;
          if (tokenErr_) return Fail(tokenErr_);
          return std::string("tok-1");
        },
        hc_, "Zelvo-Desktop/test");
    EXPECT_OK(c);
    return c ? *c : nullptr;
  }

  FakeService svc_;
  std::shared_ptr<net::Transport> hc_ = net::NewCurlTransport();
  std::shared_ptr<Client> c_;
  std::atomic<int> tokenCalls_{0};
  Err tokenErr_;
};

}  // namespace testcases
}  // namespace zelvo::api
