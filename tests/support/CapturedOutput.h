#pragma once

#include <vector>

#include "cli/Commands.h"

namespace volmarin::testing {

// What a command writes to one of its streams, kept whole.
class Captured final : public cli::OutputStream {
 public:
  void Write(TextView text) override { text_ += text; }
  void Flush() override { flushed_ = text_.size(); }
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
  void Clear() {
    text_.clear();
    flushed_ = 0;
  }

 private:
  Text text_;
  std::size_t flushed_ = 0;
};

}  // namespace volmarin::testing
