// The network and sleep watcher on a private D-Bus daemon, with stand-ins
// that own NetworkManager's and logind's names on it, answer the calls the
// watcher makes (the State property, Inhibit) and emit those services' real
// signals (StateChanged, PrepareForSleep).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "busstandin.h"
#include "desktop/netwatch.h"
#include "support/memlog.h"
#include "support/tempdir.h"

namespace zelvo::desktop {
namespace {

using namespace std::chrono_literals;

using testing::kLogin;
using testing::kLoginPath;
using testing::kNM;
using testing::kNMPath;
using testing::Standin;

// A dbus-daemon of our own, with the session bus's policy (anyone may own
// any name), on a socket in a private folder.
class PrivateBus {
 public:
  PrivateBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    std::string addr = "--address=unix:dir=" + dir_.path();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);  // its warnings about limits it may not raise
      if (null >= 0) ::dup2(null, 2);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", addr.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char c;
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0 || ::read(out[0], &c, 1) != 1 || c == '\n') break;
      address_ += c;
    }
    ::close(out[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  const std::string& Address() const { return address_; }

 private:
  zelvo::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Runs the event loop until `pred` holds; false after 20 s.
bool until(const std::function<bool()>& pred) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > 20000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

class NetWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.Address().empty()) << "dbus-daemon did not start";
    QString addr = QString::fromStdString(bus_.Address());
    standinBus_ = QDBusConnection::connectToBus(addr, "standin");
    watchedBus_ = QDBusConnection::connectToBus(addr, "watched");
    ASSERT_TRUE(standinBus_.isConnected() && watchedBus_.isConnected());
    // The stand-ins answer on a thread of their own, as another process
    // would: the watcher's calls block the test's thread.
    standin_.moveToThread(&standinThread_);
    standinThread_.start();
  }
  void TearDown() override {
    standinBus_.unregisterObject(kNMPath);
    standinBus_.unregisterObject(kLoginPath);
    standinThread_.quit();
    standinThread_.wait();
    QDBusConnection::disconnectFromBus("standin");
    QDBusConnection::disconnectFromBus("watched");
  }

  void ownNames() { ASSERT_TRUE(testing::OwnNames(standinBus_, standin_)); }
  void emitState(uint state) { ASSERT_TRUE(testing::EmitState(standinBus_, standin_, state)); }
  void emitSleep(bool sleeping) { ASSERT_TRUE(testing::EmitSleep(standinBus_, sleeping)); }
  // A call answered by the stand-in after every signal it sent before: its
  // connection sends in order, so once the answer is here the signals are
  // too, and the event loop hands them to the watcher.
  void flush() {
    QDBusMessage get = QDBusMessage::createMethodCall(kNM, kNMPath, "org.freedesktop.DBus.Properties", "Get");
    get << QString(kNM) << QStringLiteral("State");
    QDBusMessage r = watchedBus_.call(get, QDBus::Block, 10000);
    ASSERT_EQ(r.type(), QDBusMessage::ReplyMessage) << r.errorMessage().toStdString();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  std::shared_ptr<zelvo::testing::MemoryLog> lines_ = std::make_shared<zelvo::testing::MemoryLog>();
  log::Logger log_ = log::Logger::JSON(lines_);
  PrivateBus bus_;
  Standin standin_;
  QThread standinThread_;
  QDBusConnection standinBus_{QString()};
  QDBusConnection watchedBus_{QString()};
};

TEST_F(NetWatchTest, ConnectedAfterAnotherStateTellsTheNetworkIsBack) {
  ownNames();
  int back = 0;
  NetWatch w(watchedBus_, {.NetworkBack = [&] { ++back; }}, log_);
  EXPECT_TRUE(w.WatchesNetwork());
  // The state the watcher read at its start (disconnected), then signals.
  struct Step {
    uint state;
    int back;  // network-back reports so far
  } steps[] = {
      {20, 0},  // disconnected again: nothing
      {40, 0},  // connecting
      {70, 1},  // connected (global)
      {70, 1},  // the same state again
      {40, 1},  // a change of network passes through connecting
      {60, 2},  // connected (site): an organisation's own service is reachable
      {50, 2},  // connected to less, still connected: nothing new to try
      {70, 3},  // connected to more (a VPN, the wider network)
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.state);
    emitState(s.state);
    flush();
    EXPECT_EQ(back, s.back);
  }
  EXPECT_FALSE(lines_->Has("geen NetworkManager: netwerkwijzigingen worden niet gevolgd"));
}

TEST_F(NetWatchTest, SleepIsToldBothWaysAndTheDelayLockIsGivenBackInBetween) {
  ownNames();
  std::vector<bool> told;
  NetWatch w(watchedBus_, {.PrepareForSleep = [&](bool s) { told.push_back(s); }}, log_);
  EXPECT_TRUE(w.WatchesSleep());
  ASSERT_TRUE(until([&] { return standin_.inhibits.load() == 1; }));
  EXPECT_TRUE(w.HoldsSleepDelay());
  EXPECT_EQ(standin_.Held(), 1);

  emitSleep(true);
  ASSERT_TRUE(until([&] { return told.size() == 1; }));
  EXPECT_TRUE(told[0]);
  // Given back once the uploads were told, so the machine may sleep.
  EXPECT_FALSE(w.HoldsSleepDelay());
  EXPECT_EQ(standin_.Held(), 0);

  emitSleep(false);
  ASSERT_TRUE(until([&] { return told.size() == 2; }));
  EXPECT_FALSE(told[1]);
  // And taken again for the next sleep.
  EXPECT_EQ(standin_.inhibits.load(), 2);
  EXPECT_TRUE(w.HoldsSleepDelay());
  EXPECT_EQ(standin_.Held(), 1);
}

TEST_F(NetWatchTest, WithoutTheServicesItSaysSoAndReportsNothing) {
  int back = 0;
  std::vector<bool> told;
  {
    NetWatch w(watchedBus_, {.NetworkBack = [&] { ++back; }, .PrepareForSleep = [&](bool s) { told.push_back(s); }},
               log_);
    EXPECT_FALSE(w.WatchesNetwork());
    EXPECT_FALSE(w.WatchesSleep());
    EXPECT_FALSE(w.HoldsSleepDelay());
  }
  EXPECT_TRUE(lines_->Has("geen NetworkManager: netwerkwijzigingen worden niet gevolgd"));
  EXPECT_TRUE(lines_->Has("geen logind: de slaapstand wordt niet gevolgd"));

  // No bus at all, as in a container.
  NetWatch none(QDBusConnection(QStringLiteral("nowhere")), {}, log_);
  EXPECT_FALSE(none.WatchesNetwork());
  EXPECT_TRUE(lines_->Has("geen systeembus: netwerkwijzigingen en slaapstand worden niet gevolgd"));
  EXPECT_EQ(back, 0);
  EXPECT_TRUE(told.empty());
}

}  // namespace
}  // namespace zelvo::desktop

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
