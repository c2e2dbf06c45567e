#pragma once

#include <vector>

#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"
#include "cleanup/Snapshot.h"

namespace volmarin {

// Removes the key at `path` with everything below it by name, one key at a
// time, as the walk reaches it, and logs every key it tries to delete,
// deepest first, each after its subkeys in the order they are listed. A
// subkey is deleted first and listed only when it has subkeys of its own,
// so a key made below a key before that key is listed gets its line too.
// Once the log must stop, nothing more is deleted. Always returns true.
bool DeleteKeyTree(Registry& registry, ResultLog& log, const Text& path);

// The same for a tree read just before, whose keys (parents first, as a
// reading gives them) are still open (SnapshotKey::held): each goes through
// its own open key, none is opened or listed again. A key the reading
// listed but holds no object for (it could not be read, or went meanwhile)
// is removed by name, as it is now. A key goes only while it is still the
// key read and holds exactly what was read of it: a key that went
// meanwhile fails, and one that changed (something added to it or below
// it, a value changed) fails and stays with what it holds, as do the keys
// above it; each changed key is added to `changed`, by path. Each key's
// object is given up as it goes. Once the log must stop, nothing more is
// deleted. Always returns true.
bool DeleteKeyTree(Registry& registry, ResultLog& log, std::vector<SnapshotKey>& keys,
                   std::vector<Text>& changed);

}  // namespace volmarin
