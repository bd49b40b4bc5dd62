// The window's bridge object without a window: calls on its workers, and
// the bound on what waiting calls may hold.
#include "desktop/window.h"

#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelvo::desktop {
namespace {

// Holds every call until released, and counts the calls that ran.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int ran = 0;
  std::string call(const std::string&, const std::string&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
    ++ran;
    return R"({"value":"done","error":null})";
  }
  void release() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(Bridge, CallsPastTheBoundInBytesAreAnsweredBusyAtOnce) {
  int argc = 1;
  char name[] = "bridge_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  Gate gate;
  constexpr size_t kArgs = 1 << 20;
  // Room for three calls of a MiB (and their method names), not four.
  Bridge bridge([&](const std::string& m, const std::string& a) { return gate.call(m, a); }, nullptr, 3 * kArgs + 100);
  std::map<int, std::string> answers;
  QObject::connect(&bridge, &Bridge::reply, [&](int id, const QString& json) { answers[id] = json.toStdString(); });

  const QString big(static_cast<qsizetype>(kArgs), QChar('a'));
  for (int id = 1; id <= 6; ++id) bridge.call(id, "Info", big);
  // Calls 4 to 6 are answered while the first three still wait.
  for (int i = 0; i < 100000 && answers.size() < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(answers.size(), 3u) << "answers while three calls wait";
  for (int id = 4; id <= 6; ++id) {
    auto reply = nlohmann::json::parse(answers[id], nullptr, false);
    ASSERT_TRUE(reply.is_object()) << answers[id];
    EXPECT_EQ(reply["error"]["code"], "busy") << id;
    EXPECT_EQ(reply["error"]["retryable"], true) << id;
  }
  // Once they are answered, there is room again.
  gate.release();
  for (int i = 0; i < 100000 && answers.size() < 6; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  bridge.call(7, "Info", big);
  for (int i = 0; i < 100000 && answers.size() < 7; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(answers.size(), 7u);
  for (int id : {1, 2, 3, 7}) EXPECT_EQ(answers[id], R"({"value":"done","error":null})") << id;
  EXPECT_EQ(gate.ran, 4);
  bridge.Finish();
}

// Calls with nothing in them cost no bytes, but each still holds a task:
// past the bound in number the next is answered "busy" too.
TEST(Bridge, CallsPastTheBoundInNumberAreAnsweredBusyAtOnce) {
  int argc = 1;
  char name[] = "bridge_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  Gate gate;
  Bridge bridge([&](const std::string& m, const std::string& a) { return gate.call(m, a); }, nullptr);
  std::map<int, std::string> answers;
  QObject::connect(&bridge, &Bridge::reply, [&](int id, const QString& json) { answers[id] = json.toStdString(); });

  const int waiting = static_cast<int>(Bridge::kMaxPendingCalls);
  for (int id = 1; id <= waiting + 2; ++id) bridge.call(id, "", "");
  // Each wait gives up after a minute, with what it saw.
  const auto waitFor = [&](size_t n) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         answers.size() < n && std::chrono::steady_clock::now() < end;) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  };
  waitFor(2);
  ASSERT_EQ(answers.size(), 2u) << "answers while the bound's calls wait";
  for (int id : {waiting + 1, waiting + 2}) {
    auto reply = nlohmann::json::parse(answers[id], nullptr, false);
    ASSERT_TRUE(reply.is_object()) << id << ": " << answers[id];
    EXPECT_EQ(reply["error"]["code"], "busy") << id;
  }
  gate.release();
  const size_t all = static_cast<size_t>(waiting) + 2;
  waitFor(all);
  ASSERT_EQ(answers.size(), all);
  EXPECT_EQ(gate.ran, waiting);
  bridge.Finish();
}

}  // namespace
}  // namespace zelvo::desktop
