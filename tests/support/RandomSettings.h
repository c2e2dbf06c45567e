#pragma once

#include <cstdint>
#include <random>

#include "memreg/MemoryRegistry.h"
#include "tests/support/CleanupOracle.h"

namespace volmarin::testing {

// Where the random choices come from: a seeded engine, or a fuzzer's bytes.
class Chooser {
 public:
  virtual ~Chooser() = default;
  virtual std::uint32_t Below(std::uint32_t bound) = 0;  // 0 for a bound of 0 or 1
  bool Percent(std::uint32_t percent) { return Below(100) < percent; }
};

class SeededChooser final : public Chooser {
 public:
  explicit SeededChooser(std::uint64_t seed) : engine_(seed) {}
  std::uint32_t Below(std::uint32_t bound) override {
    return bound <= 1 ? 0 : static_cast<std::uint32_t>(engine_() % bound);
  }

 private:
  std::mt19937_64 engine_;
};

class ByteChooser final : public Chooser {
 public:
  ByteChooser(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint32_t Below(std::uint32_t bound) override;

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

struct CleanupCaseFigures {
  std::size_t keys = 0;
  std::size_t lines = 0;
};

enum class CleanupWay {
  PassAlone,   // the pass, after a separate reading as a backup's
  WithBackup,  // the clean-up with its backup, deleting what the backup read
};

// Builds random product settings with hostile names, denials and neighbours,
// runs one pass with random options while "another program" changes the
// trees between listings and deletions (and, with a backup, between the
// reading and the deletions), and judges it.
std::vector<std::string> RunRandomCleanupCase(Chooser& choose,
                                              CleanupCaseFigures* figures = nullptr,
                                              CleanupWay way = CleanupWay::PassAlone);

}  // namespace volmarin::testing
