// Random product settings, options, denials and concurrent changes, each
// judged by what the rules allow. VOLMARIN_SEED=<n> replays one case;
// VOLMARIN_CASES=<n> sets how many run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/RandomSettings.h"

namespace volmarin::testing {
namespace {

// Unset and empty both give the fallback; other text is read as a decimal number.
std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

class RandomizedCleanup : public ::testing::TestWithParam<CleanupWay> {};

TEST_P(RandomizedCleanup, EveryCaseKeepsToTheChosenSettingsAndTellsTheTruth) {
  // Being set is enough for a replay, even with no text: the seed then falls back to 1 and a
  // single case runs.
  const bool replay = std::getenv("VOLMARIN_SEED") != nullptr;
  const std::uint64_t first = FromEnvironment("VOLMARIN_SEED", 1);
  const std::uint64_t cases = replay ? 1 : FromEnvironment("VOLMARIN_CASES", 250);
  CleanupCaseFigures figures;
  for (std::uint64_t seed = first; seed < first + cases; ++seed) {
    // A fresh chooser for each seed lets one case be repeated without those before it. By default
    // the seeds run from 1 to 250.
    SeededChooser choose(seed);
    const auto violations = RunRandomCleanupCase(choose, &figures, GetParam());
    // Every violation of the case is reported first, as FAIL returns from the test: no later seed
    // runs and the figures are not recorded.
    for (const std::string& violation : violations) ADD_FAILURE() << violation;
    if (!violations.empty()) {
      FAIL() << "replay with VOLMARIN_SEED=" << seed;
    }
  }
  RecordProperty("figures", "randomized cases: " + std::to_string(cases) +
                                ", tree keys: " + std::to_string(figures.keys) +
                                ", lines: " + std::to_string(figures.lines));
}

INSTANTIATE_TEST_SUITE_P(Ways, RandomizedCleanup,
                         ::testing::Values(CleanupWay::PassAlone, CleanupWay::WithBackup),
                         [](const ::testing::TestParamInfo<CleanupWay>& info) {
                           return info.param == CleanupWay::PassAlone ? "PassAlone" : "WithBackup";
                         });

}  // namespace
}  // namespace volmarin::testing
