#pragma once

#include <vector>

#include "cleanup/CleanupOptions.h"
#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"

namespace volmarin {

// One clean-up pass over the options in order, logging every attempted
// deletion. A std::exception inside the pass is logged and ends it.
void RunCleanupPass(Registry& registry, ResultLog& log, const OptionStates& options);

struct Selection;
struct HeldKeys;

// What a clean-up with a backup left because it no longer held what the
// backup saved of it: a key by its path, a value of Settings by its name.
struct ChangedItem {
  ItemKind item = ItemKind::Key;
  Text name;
  friend bool operator==(const ChangedItem&, const ChangedItem&) = default;
};

// The same pass after a reading that held its keys open (SelectionReading::
// hold): it deletes what the reading found through the keys it left open,
// reading nothing again, with the lines the pass above writes, and only
// what is still as the reading found it: a key or value that changed since
// gets its "Failed: " line, stays, and is returned. A value the reading did
// not find, or a tree it did not find, is not deleted.
std::vector<ChangedItem> RunCleanupPass(Registry& registry, ResultLog& log,
                                        const OptionStates& options, const Selection& read,
                                        HeldKeys& held);

}  // namespace volmarin
