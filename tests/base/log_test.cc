/*
 * Checks the JSON logger through a writer that keeps its output in memory: the shape and field
 * order of one record, and that records logged by four threads at once stay whole lines. Both
 * tests hand the logger a shared Capture and then read its text directly.
 */
#include "base/log.h"
#include "support/matchers.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelvo::log {
namespace {

class Capture : public Writer {
 public:
  Result<size_t> Write(std::string_view d) override {
    std::lock_guard lk(mu);
    out.append(d);
    return d.size();
  }
  std::mutex mu;
  // The tests read this without taking mu, which is sound only when no thread is logging any more,
  // so the threads are joined first.
  std::string out;
};

TEST(Logger, RecordShapeAndLevels) {
  auto w = std::make_shared<Capture>();
  Logger l = Logger::JSON(w);
  // Must leave no trace: the one newline counted at the end belongs to the Warn record.
  l.Debug("niet geschreven");
  l.Warn("wachtrij niet te lezen", {{"err", Err::New("kapot")}, {"n", 3}, {"boxId", "b1"}});
  auto v = json::Parse(w->out);
  ASSERT_OK(v) << w->out;
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(it.key());
  // nlohmann sorts keys on read; check the written order on the text itself.
  EXPECT_EQ(w->out.find("{\"time\":"), 0u);
  EXPECT_LT(w->out.find("\"level\":\"WARN\""), w->out.find("\"msg\":"));
  EXPECT_LT(w->out.find("\"msg\":"), w->out.find("\"err\":\"kapot\""));
  EXPECT_LT(w->out.find("\"err\""), w->out.find("\"n\":3"));
  EXPECT_LT(w->out.find("\"n\":3"), w->out.find("\"boxId\""));
  EXPECT_EQ(w->out.back(), '\n');
  EXPECT_EQ(std::count(w->out.begin(), w->out.end(), '\n'), 1);
}

TEST(Logger, ConcurrentRecordsStayWholeLines) {
  auto w = std::make_shared<Capture>();
  Logger l = Logger::JSON(w);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) l.Info("regel", {{"t", t}, {"i", i}});
    });
  }
  for (auto& t : ts) t.join();
  size_t lines = 0, pos = 0;
  while ((pos = w->out.find('\n', pos)) != std::string::npos) ++lines, ++pos;
  EXPECT_EQ(lines, 800u);
  // Mixed-up records could still add up to 800 newlines, so each line must also parse as JSON by
  // itself.
  size_t start = 0;
  while (start < w->out.size()) {
    size_t end = w->out.find('\n', start);
    EXPECT_OK(json::Parse(w->out.substr(start, end - start)));
    start = end + 1;
  }
  // A default-constructed Logger has even the Error level off.
  EXPECT_FALSE(Logger().Enabled(Level::Error));
}

}  // namespace
}  // namespace zelvo::log
