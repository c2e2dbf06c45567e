#pragma once

#include <memory>
#include <vector>

#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"
#include "cleanup/Selection.h"

namespace volmarin {

// Removes the key at `path` (relative to the root, no leading or trailing
// backslash) with everything below it, one key at a time, and logs every key
// it tries to delete, deepest first. Always returns true.
bool DeleteKeyTree(Registry& registry, ResultLog& log, Text path);

// The same for a tree read just before, whose keys (parents first, as a
// reading gives them) are still open in `held`: each goes through its own
// open key, none is opened or listed again, and the lines are those
// DeleteKeyTree would write for the tree as it was read. A key goes only
// while it is still the key read and holds exactly what was read of it; a
// key that went meanwhile fails, and one that changed (something added to
// it or below it, a value changed) fails and stays with what it holds, as
// do the keys above it; each changed key is added to `changed`, by path.
// `held` is emptied as the keys go. Always returns true.
bool DeleteReadTree(Registry& registry, ResultLog& log, const std::vector<SelectedKey>& keys,
                    std::vector<std::unique_ptr<RegistryObject>>& held, std::vector<Text>& changed);

}  // namespace volmarin
