#include "selftest/selftest.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/tempdir.h"

namespace zelvo::selftest {
namespace {

// The memory store with one fault switched on, and a record of the names
// that are still in it.
class FaultyStore : public secret::Store {
 public:
  enum class Fault { None, DeleteFails, ReadsOtherValue, DeleteKeepsItem };
  explicit FaultyStore(Fault f) : fault_(f) {}

  Result<std::string> Get(const Context& ctx, std::string_view name) override {
    auto v = inner_->Get(ctx, name);
    if (v && fault_ == Fault::ReadsOtherValue) (*v)[0] = static_cast<char>((*v)[0] ^ 1);
    return v;
  }
  Err Set(const Context& ctx, std::string_view name, std::string_view value) override {
    names_.insert(std::string(name));
    return inner_->Set(ctx, name, value);
  }
  Err Delete(const Context& ctx, std::string_view name) override {
    if (fault_ == Fault::DeleteFails) return Err::New("secret: geweigerd");
    if (fault_ == Fault::DeleteKeepsItem) return Err();
    names_.erase(std::string(name));
    return inner_->Delete(ctx, name);
  }
  const std::set<std::string>& names() const { return names_; }

 private:
  Fault fault_;
  std::shared_ptr<secret::Store> inner_ = secret::NewMemory();
  std::set<std::string> names_;
};

const FileTree kPage{{{"index.html", false, "x"},
                      {"js", true, {}},
                      {"js/main.js", false, "y"},
                      {"js/views", true, {}},
                      {"js/views/login.js", false, "z"},
                      {"empty.txt", false, ""}}};

class SelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Nothing the checks made stays in the temporary folder.
  void expectNoLeftovers() {
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path())) {
      ADD_FAILURE() << "left behind: " << e.path();
    }
  }
  std::vector<Check> run(const StoreFunc& store, const PlatformFunc& platform = nullptr,
                         const TreeFunc& dist = [] { return Result<FileTree>(kPage); }) {
    return selftest::Run(Background(), "0.1.2", dist, store, platform);
  }
  zelvo::testing::TempDir tmp_;
  std::optional<std::string> oldTmp_;
};

StoreFunc storeOf(std::shared_ptr<FaultyStore> s) {
  return [s]() -> Result<std::shared_ptr<secret::Store>> { return std::shared_ptr<secret::Store>(s); };
}

TEST_F(SelfTest, APassingRunPrintsTheWholeReport) {
  auto store = std::make_shared<FaultyStore>(FaultyStore::Fault::None);
  auto checks = run(storeOf(store), [] { return Err(); });
  std::ostringstream out;
  EXPECT_TRUE(Report(out, "0.1.2", checks));
  EXPECT_EQ(out.str(),
            "Zelvo 0.1.2 zelftest\n"
            "ok   frontend: 4 bestanden ingebouwd\n"
            "ok   sleutelopslag: 5000 bytes geschreven, gelezen en verwijderd\n"
            "ok   kern: gestart, vergrendeling werkt, afgesloten\n"
            "ok   systeem: in orde\n"
            "ZELFTEST GESLAAGD\n");
  EXPECT_TRUE(store->names().empty());
  expectNoLeftovers();
}

TEST_F(SelfTest, EveryCheckRunsAndReportsItsOwnFailure) {
  auto checks = selftest::Run(
      Background(), "0.1.2", [] { return Result<FileTree>(Fail(Err::New("frontend: niet gebouwd (test)"))); },
      nullptr, [] { return Err::New("geen beeldscherm"); });
  ASSERT_EQ(checks.size(), 4u);
  std::ostringstream out;
  EXPECT_FALSE(Report(out, "0.1.2", checks));
  EXPECT_EQ(out.str(),
            "Zelvo 0.1.2 zelftest\n"
            "FOUT frontend: frontend: niet gebouwd (test)\n"
            "FOUT sleutelopslag: secret: geen sleutelopslag op dit systeem\n"
            "ok   kern: gestart, vergrendeling werkt, afgesloten\n"
            "FOUT systeem: geen beeldscherm\n"
            "ZELFTEST MISLUKT\n");
  expectNoLeftovers();
}

TEST_F(SelfTest, WithoutFunctions) {
  auto checks = selftest::Run(Background(), "0.1.2", nullptr, nullptr, nullptr);
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].Detail, "geen frontend in deze build");
  EXPECT_FALSE(checks[0].OK);
  EXPECT_TRUE(checks[3].OK);
  EXPECT_EQ(checks[3].Detail, "niets te controleren");
}

TEST_F(SelfTest, SecretStoreFaults) {
  struct Case {
    FaultyStore::Fault fault;
    std::string detailStart;
    bool itemStays;
  };
  const Case cases[] = {
      {FaultyStore::Fault::DeleteFails, "verwijderen: secret: geweigerd", true},
      {FaultyStore::Fault::ReadsOtherValue, "de gelezen waarde is niet de geschreven waarde", false},
      {FaultyStore::Fault::DeleteKeepsItem, "het item staat er na verwijderen nog", true},
  };
  for (const auto& c : cases) {
    auto store = std::make_shared<FaultyStore>(c.fault);
    auto checks = run(storeOf(store));
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_EQ(checks[1].Name, "sleutelopslag");
    EXPECT_FALSE(checks[1].OK);
    EXPECT_EQ(checks[1].Detail, c.detailStart);
    // The item is deleted even when reading it failed the check.
    EXPECT_EQ(store->names().size(), c.itemStays ? 1u : 0u) << c.detailStart;
    for (const auto& n : store->names()) {
      EXPECT_EQ(n.rfind("selftest/", 0), 0u);
      EXPECT_EQ(n.size(), 9u + 16u);
    }
    EXPECT_TRUE(checks[2].OK) << checks[2].Detail;
  }
  expectNoLeftovers();
}

}  // namespace
}  // namespace zelvo::selftest
