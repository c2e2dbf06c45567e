#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "cleanup/CleanupPass.h"
#include "cleanup/ResultLog.h"
#include "tests/support/RegistryResultPrint.h"

namespace volmarin {

// For readable test failures: the line, with its subject exact.
inline void PrintTo(const ResultEvent& event, std::ostream* out) {
  const Text line = ResultLine(event);
  *out << EscapedText(line.substr(0, line.size() - event.subject.size()))
       << EscapedText(event.subject);
}

}  // namespace volmarin

namespace volmarin::testing {

// Keeps every event, and its line, in order; an optional hook runs before
// each one is kept.
class RecordingLog final : public ResultLog {
 public:
  void Report(const ResultEvent& event) override {
    if (beforeReport) beforeReport(event);
    events.push_back(event);
    lines.push_back(ResultLine(event));
  }

  std::vector<ResultEvent> events;
  std::vector<Text> lines;
  std::function<void(const ResultEvent&)> beforeReport;
};

// Fixed check states. Each read is recorded with the number of lines the log
// held at that moment, so a test can see when each state was asked for.
class FixedOptions final : public OptionStates {
 public:
  struct Read {
    int option;
    std::size_t linesBefore;
    friend bool operator==(const Read&, const Read&) = default;
  };

  FixedOptions(std::initializer_list<int> checked, const RecordingLog* log = nullptr) : log_(log) {
    for (int option : checked) states_.at(option) = true;
  }

  FixedOptions(const std::array<bool, CleanupOptionCount>& states, const RecordingLog* log)
      : states_(states), log_(log) {}

  static FixedOptions All(const RecordingLog* log = nullptr) { return {{0, 1, 2, 3, 4, 5}, log}; }

  bool IsChecked(int option) const override {
    reads.push_back({option, log_ ? log_->lines.size() : 0});
    return states_.at(option);
  }

  mutable std::vector<Read> reads;

 private:
  std::array<bool, CleanupOptionCount> states_{};
  const RecordingLog* log_;
};

}  // namespace volmarin::testing
