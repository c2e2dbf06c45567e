#pragma once

#include <limits>
#include <utility>
#include <vector>

#include "cli/Commands.h"

namespace volmarin::testing {

// What a command writes to one of its streams, kept whole; or, once told to
// lose its lines, kept up to them, as a full disk, a closed handle or a
// pipe whose reader has gone would.
class Captured final : public cli::OutputStream {
 public:
  void Write(TextView text) override {
    while (!text.empty() && !losing_ && kept_ < keep_) {
      const std::size_t end = text.find(u"\r\n");
      const std::size_t piece = end == TextView::npos ? text.size() : end + 2;
      text_ += text.substr(0, piece);
      kept_ += end != TextView::npos;
      text.remove_prefix(piece);
    }
    losing_ = losing_ || !text.empty();
  }
  // As the system, it tells of a lost line once the line is handed on.
  void Flush() override {
    flushed_ = text_.size();
    if (losing_) failure_ = reason_;
  }
  const Text& WhyLost() const override { return failure_; }

  // From its `lines`-th whole line on (0: the first), nothing more is kept,
  // and the next Flush fails with `reason`.
  void LoseFrom(std::size_t lines, Text reason) {
    keep_ = lines;
    reason_ = std::move(reason);
  }

  // Whether everything written so far has been flushed.
  bool AllFlushed() const { return flushed_ == text_.size(); }
  std::vector<Text> Lines() const {
    std::vector<Text> lines;
    for (std::size_t start = 0; start < text_.size();) {
      const std::size_t end = text_.find(u"\r\n", start);
      lines.push_back(text_.substr(start, end - start));
      start = end + 2;
    }
    return lines;
  }
  const Text& text() const { return text_; }
  // Forgets what was written and lost, not where it loses.
  void Clear() {
    text_.clear();
    flushed_ = 0;
    kept_ = 0;
    losing_ = false;
    failure_.clear();
  }

 private:
  Text text_;
  std::size_t flushed_ = 0;
  std::size_t kept_ = 0;  // whole lines
  std::size_t keep_ = std::numeric_limits<std::size_t>::max();
  bool losing_ = false;
  Text reason_;
  Text failure_;
};

}  // namespace volmarin::testing
