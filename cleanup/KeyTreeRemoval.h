#pragma once

#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"

namespace volmarin {

// Removes the key at `path` (relative to the root, no leading or trailing
// backslash) with everything below it, one key at a time, and logs every key
// it tries to delete, deepest first. Always returns true.
bool DeleteKeyTree(Registry& registry, ResultLog& log, Text path);

}  // namespace volmarin
