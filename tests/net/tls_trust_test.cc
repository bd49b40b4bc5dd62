// The transport's trust for tests and benchmarks: a loopback TLS server
// whose certificate comes from a throwaway CA is reached only when that
// CA's file is named in ZELVO_TEST_CA_FILE; the system's CAs do not vouch
// for it, and another throwaway CA does not either. (A build for users
// cannot have this at all: the build refuses the option there, which
// build.TestTrustRefusedInShippedBuilds checks.)
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "support/matchers.h"
#include "support/tempdir.h"

extern char** environ;

namespace zelvo::net {
namespace {

using zelvo::testing::TempDir;

// A CA and, when `leaf` is set, a certificate for 127.0.0.1 signed by it.
bool makeCA(const std::string& dir, bool leaf) {
  const std::string q = "'" + dir + "'";
  std::string cmd = "cd " + q +
                    " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key"
                    " -out ca.pem -days 2 -subj /CN=throwaway-test-ca >/dev/null 2>&1";
  if (leaf) {
    cmd += " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr"
           " -subj /CN=127.0.0.1 >/dev/null 2>&1"
           " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > leaf.ext"
           " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
           " -extfile leaf.ext >/dev/null 2>&1";
  }
  return std::system(cmd.c_str()) == 0;
}

// `openssl s_server -www` on a free loopback port, stopped at the end;
// `suites` narrows the TLS 1.3 suites it accepts (empty: its defaults). Its
// page names the suite each connection settled on.
class TLSServer {
 public:
  explicit TLSServer(const std::string& dir, const std::string& suites = "") {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string cert = dir + "/leaf.pem", key = dir + "/leaf.key";
    std::vector<const char*> argv = {"openssl", "s_server",  "-accept", "127.0.0.1:0", "-cert",
                                     cert.c_str(), "-key", key.c_str(), "-www"};
    if (!suites.empty()) {
      argv.push_back("-ciphersuites");
      argv.push_back(suites.c_str());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const int rc = posix_spawnp(&pid_, "openssl", &fa, nullptr, const_cast<char**>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // "ACCEPT 127.0.0.1:PORT" once it listens; bounded, so a server that
    // never says it fails the test instead of hanging it.
    std::string seen;
    char buf[256];
    pollfd p{out[0], POLLIN, 0};
    while (seen.find('\n', seen.find("ACCEPT")) == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const size_t at = seen.find("ACCEPT 127.0.0.1:");
    if (at != std::string::npos) port_ = std::atoi(seen.c_str() + at + 17);
    said_ = seen;
  }
  ~TLSServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  const std::string& said() const { return said_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string said_;
};

TEST(TestTrust, OnlyTheNamedCAVouchesForALoopbackServer) {
  ASSERT_TRUE(build::kTestTrust) << "test builds honour ZELVO_TEST_CA_FILE";
  TempDir ca, other;
  ASSERT_TRUE(makeCA(ca.path(), true));
  ASSERT_TRUE(makeCA(other.path(), false));
  TLSServer srv(ca.path());
  ASSERT_GT(srv.port(), 0) << "openssl s_server said: " << srv.said();

  struct Case {
    const char* name;
    const char* caFile;  // nullptr: unset
    bool reached;
  };
  const std::string mine = ca / "ca.pem", theirs = other / "ca.pem";
  const Case cases[] = {
      {"the server's CA named", mine.c_str(), true},
      {"nothing named: the system's CAs", nullptr, false},
      {"another CA named", theirs.c_str(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.caFile) {
      ASSERT_EQ(::setenv("ZELVO_TEST_CA_FILE", c.caFile, 1), 0);
    } else {
      ASSERT_EQ(::unsetenv("ZELVO_TEST_CA_FILE"), 0);
    }
    auto tp = NewCurlTransport();  // the file is read when a transport is made
    Request req;
    req.method = "GET";
    req.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
    auto resp = tp->RoundTrip(Background(), req);
    if (c.reached) {
      ASSERT_OK(resp);
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(Is(resp.error(), ErrTransport)) << resp.error().Text();
    }
  }
  ASSERT_EQ(::unsetenv("ZELVO_TEST_CA_FILE"), 0);
}

// The client asks for AES-128-GCM first, so a server that follows the
// client's order (as OpenSSL's does by default) settles on it; a server
// that accepts only one of the other suites is still reached with it.
TEST(TLSSuites, AES128FirstAndTheOthersStillAccepted) {
  TempDir ca;
  ASSERT_TRUE(makeCA(ca.path(), true));
  const std::string caFile = ca / "ca.pem";
  ASSERT_EQ(::setenv("ZELVO_TEST_CA_FILE", caFile.c_str(), 1), 0);
  struct Case {
    const char* serverSuites;  // "": the server's defaults, AES-256-GCM first
    const char* settled;
  };
  const Case cases[] = {
      {"", "TLS_AES_128_GCM_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("server suites: ") + c.serverSuites);
    TLSServer srv(ca.path(), c.serverSuites);
    ASSERT_GT(srv.port(), 0) << "openssl s_server said: " << srv.said();
    auto tp = NewCurlTransport();
    Request req;
    req.method = "GET";
    req.url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
    auto resp = tp->RoundTrip(Background(), req);
    ASSERT_OK(resp);
    EXPECT_EQ(resp->status, 200);
    const std::string page(resp->Text());
    EXPECT_NE(page.find(std::string("TLSv1.3, Cipher is ") + c.settled), std::string::npos) << page;
  }
  ASSERT_EQ(::unsetenv("ZELVO_TEST_CA_FILE"), 0);
}

}  // namespace
}  // namespace zelvo::net
