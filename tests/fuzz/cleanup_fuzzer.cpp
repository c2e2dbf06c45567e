// Coverage-guided search for a pass that breaks the rules: the fuzzer's
// bytes make every random choice of the randomized test.
#include <cstdio>
#include <cstdlib>

#include "tests/support/RandomSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  volmarin::testing::ByteChooser choose(data, size);
  const auto violations = volmarin::testing::RunRandomCleanupCase(choose);
  for (const std::string& violation : violations) std::fprintf(stderr, "%s\n", violation.c_str());
  if (!violations.empty()) std::abort();
  return 0;
}
