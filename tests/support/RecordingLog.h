#pragma once

#include <array>
#include <functional>
#include <initializer_list>
#include <vector>

#include "cleanup/CleanupPass.h"
#include "cleanup/ResultLog.h"

namespace volmarin::testing {

// Keeps every line in order; an optional hook runs before each append.
class RecordingLog final : public LogView {
 public:
  void AppendLine(const Text& line) override {
    if (beforeAppend) beforeAppend(line);
    lines.push_back(line);
  }

  std::vector<Text> lines;
  std::function<void(const Text&)> beforeAppend;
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
