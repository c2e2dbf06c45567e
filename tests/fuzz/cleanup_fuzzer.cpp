// Coverage-guided search for a pass that breaks the rules: the fuzzer's
// bytes make every random choice of the randomized test, the first of them
// whether the pass runs alone or as a clean-up with its backup.
#include <cstdio>
#include <cstdlib>

#include "tests/support/RandomSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using volmarin::testing::CleanupWay;
  volmarin::testing::ByteChooser choose(data, size);
  const CleanupWay way = choose.Below(2) ? CleanupWay::WithBackup : CleanupWay::PassAlone;
  const auto violations = volmarin::testing::RunRandomCleanupCase(choose, nullptr, way);
  for (const std::string& violation : violations) std::fprintf(stderr, "%s\n", violation.c_str());
  if (!violations.empty()) std::abort();
  return 0;
}
