#pragma once

#include <vector>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "tests/support/MemoryFileSystem.h"

namespace volmarin::testing {

// A clean-up as the console's --no-backup runs it: it saves nothing, so no
// file is touched.
inline std::vector<ChangedItem> CleanUpWithoutBackup(Registry& registry, ResultLog& log,
                                                     const OptionStates& options) {
  MemoryFileSystem files;
  return RunCleanup(registry, files, log, options, BackupChoice{false, {}});
}

}  // namespace volmarin::testing
