// The deletion turn on the real registry: the named mutex that keeps two
// clean-ups of the same user's settings from deleting at once.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "cleanup/Backup.h"
#include "cleanup/CleanUp.h"
#include "cleanup/CleanupPass.h"
#include "tests/support/CleanupOracle.h"
#include "tests/support/MemoryFileSystem.h"
#include "tests/support/RecordingLog.h"
#include "tests/support/SettingsTree.h"

namespace volmarin::testing {
namespace {

constexpr OptionSet kAll{true, true, true, true, true, true};
constexpr TextView kVendor = u"Software\\Kavrent Apps";

// Another clean-up of the same user, on a thread of its own, holding the
// turn from the moment it is constructed until it lets go or dies.
class AnotherCleanUp {
 public:
  explicit AnotherCleanUp(Registry& registry) {
    std::future<bool> taken = held_.get_future();
    thread_ = std::thread([this, &registry] {
      turn_ = registry.TakeDeletionTurn([] {});
      held_.set_value(turn_ && turn_->Held());
      if (letGo_.get_future().get()) turn_.reset();
    });
    taken_ = taken.get();
  }
  AnotherCleanUp(const AnotherCleanUp&) = delete;
  AnotherCleanUp& operator=(const AnotherCleanUp&) = delete;
  ~AnotherCleanUp() {
    if (thread_.joinable()) LetGo();
  }

  bool Held() const { return taken_; }
  void LetGo() { End(true); }
  // Its thread ends still owning the mutex, as a killed clean-up would.
  void Die() { End(false); }

 private:
  void End(bool release) {
    letGo_.set_value(release);
    thread_.join();
  }

  std::promise<bool> held_;
  std::promise<bool> letGo_;
  // Kept past a death: its mutex is abandoned then, and closing it later
  // cannot release what this thread no longer owns.
  std::unique_ptr<Registry::DeletionTurn> turn_;
  std::thread thread_;
  bool taken_ = false;
};

class DeletionTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MakeTestStore("windows");
    store_->DeleteTree(kVendor);
    SeedCompleteSettings(*store_);
  }
  void TearDown() override { store_->DeleteTree(kVendor); }

  TestStore& store() { return *store_; }
  Registry& registry() { return store_->registry(); }
  void CleanUp(const BackupChoice& backup) {
    RunCleanup(registry(), files_, log_, FixedOptions(kAll, nullptr), backup);
  }

  std::unique_ptr<TestStore> store_;
  MemoryFileSystem files_;
  RecordingLog log_;
};

const BackupChoice kNoBackup{false, {}};

TEST_F(DeletionTurn, HeldByAnotherTheCleanUpWaitsThenDeletesNothingAndSaysWhy) {
  const std::string before = store().Dump(kVendor);
  AnotherCleanUp other(registry());
  ASSERT_TRUE(other.Held());
  CleanUp(kNoBackup);
  EXPECT_EQ(log_.lines, (std::vector<Text>{Text(WaitingPrefix) + Text(WaitingMessage),
                                           Text(BusyPrefix) + Text(BusyMessage)}));
  EXPECT_EQ(store().Dump(kVendor), before);
}

// Let go while the clean-up waits for it, the turn is had and the pass runs
// as if it had never waited.
TEST_F(DeletionTurn, LetGoTheWaitingCleanUpTakesItAndDeletes) {
  AnotherCleanUp other(registry());
  ASSERT_TRUE(other.Held());
  // It says that it waits, before it waits.
  std::promise<void> waiting;
  log_.beforeReport = [&](const ResultEvent& event) {
    if (event.result == ResultKind::Waiting) waiting.set_value();
  };
  std::future<void> atTheTurn = waiting.get_future();
  std::thread cleanUp([&] { CleanUp(BackupChoice{}); });
  atTheTurn.wait();
  other.LetGo();
  cleanUp.join();
  std::vector<Text> expected = CompleteSettingsLines();
  ASSERT_FALSE(log_.lines.empty());
  expected.insert(expected.begin(), {log_.lines[0], Text(WaitingPrefix) + Text(WaitingMessage)});
  EXPECT_EQ(log_.events[0].result, ResultKind::Backup);
  EXPECT_EQ(log_.lines, expected);
  EXPECT_FALSE(store().KeyExists(Base(u"Bars")));
}

// A clean-up that died holding the turn leaves it abandoned: the next one
// has it, deletes, and reports only what it did.
TEST_F(DeletionTurn, AbandonedByAHolderThatDiedItIsTakenAndThePassRunsAsUsual) {
  AnotherCleanUp other(registry());
  ASSERT_TRUE(other.Held());
  other.Die();
  CleanUp(kNoBackup);
  EXPECT_EQ(log_.lines, CompleteSettingsLines());
  EXPECT_FALSE(store().KeyExists(Base(u"Bars")));
  EXPECT_TRUE(store().KeyExists(Base(u"Other")));
  // Had and let go again: a third clean-up does not wait.
  AnotherCleanUp third(registry());
  EXPECT_TRUE(third.Held());
}

}  // namespace
}  // namespace volmarin::testing
