#pragma once

#include <vector>

#include "cleanup/CleanupOptions.h"
#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"

namespace volmarin {

// One clean-up pass over the options in the table's order, each when it is
// checked (its state asked when its turn comes), deleting by name what the
// walk reaches: each tree by DeleteKeyTree, each value of Settings the
// option removes, as the key holds them then, with a line for every
// deletion tried. A std::exception inside the pass is logged and ends it.
// Once the log must stop, nothing more is deleted.
void RunCleanupPass(Registry& registry, ResultLog& log, const OptionStates& options);

struct Snapshot;

// What a clean-up with a backup left because it no longer held what the
// backup saved of it: a key by its path, a value of Settings by its name.
struct ChangedItem {
  ItemKind item = ItemKind::Key;
  Text name;
  friend bool operator==(const ChangedItem&, const ChangedItem&) = default;
};

// The pass after a reading that held its keys open (SnapshotReading::hold),
// as a backup reads (without one, null: the pass above): it deletes what
// the reading found through the keys it left open, taking them from `read`,
// reading nothing again, with the lines of the pass above, and
// only what is still as the reading found it: a key or value that changed
// since gets its "Failed: " line, stays, and is returned, and what the
// reading did not find is not deleted. Once the log must stop, nothing more
// is deleted.
std::vector<ChangedItem> RunCleanupPass(Registry& registry, ResultLog& log,
                                        const OptionStates& options, Snapshot* read);

// Takes the deletion turn, saying so when it has to wait, then runs the
// pass: through what `read` holds when given, by name otherwise. When
// another clean-up keeps the turn, one "Busy" line and nothing deleted.
std::vector<ChangedItem> DeleteInTurn(Registry& registry, ResultLog& log,
                                      const OptionStates& options, Snapshot* read);

}  // namespace volmarin
