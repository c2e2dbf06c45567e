#pragma once

#include <array>

#include "cleanup/Registry.h"
#include "cleanup/ResultLog.h"

namespace volmarin {

inline constexpr TextView BasePath = u"Software\\Kavrent Apps\\Ombrelith\\";
inline constexpr TextView SettingsPath = u"Software\\Kavrent Apps\\Ombrelith\\Settings";

// The clean-up options, in the order the pass handles them; the index is the
// option's position in the window's list.
enum CleanupOption : int {
  ToolbarSetup = 0,
  Preferences = 1,
  WindowState = 2,
  SitesSetup = 3,
  SitesFolder = 4,
  UserData = 5,
};
inline constexpr int CleanupOptionCount = 6;
inline constexpr std::array<TextView, CleanupOptionCount> CleanupOptionTexts = {
    u"Toolbar setup", u"Preferences",  u"Window State",
    u"Sites setup",   u"Sites folder", u"User data",
};

// The key below BasePath that a tree option removes; empty for the value
// options.
TextView TreeName(int option);

// Whether "Preferences" keeps a value: its name begins, code unit for code
// unit, with "User" or "MainLogDir".
bool IsSparedByPreferences(TextView name);

// The check states, asked for one option at a time when its turn comes.
class OptionStates {
 public:
  OptionStates() = default;
  OptionStates(const OptionStates&) = delete;
  OptionStates& operator=(const OptionStates&) = delete;
  virtual ~OptionStates() = default;

  virtual bool IsChecked(int option) const = 0;
};

struct Selection;
struct HeldKeys;

// What a clean-up with a backup left because it no longer held what the
// backup saved of it: a key by its path, a value of Settings by its name.
struct ChangedItem {
  ItemKind item = ItemKind::Key;
  Text name;
  friend bool operator==(const ChangedItem&, const ChangedItem&) = default;
};

// Whether a backup holds what the reading found.
enum class ReadingSaved : bool { No, Yes };

// The pass after a reading that held its keys open (SelectionReading::hold):
// it deletes what the reading found through the keys it left open, reading
// nothing again, with the lines of the pass. With a backup, only what is
// still as the reading found it goes: a key or value that changed since
// gets its "Failed: " line, stays, and is returned, and what the reading
// did not find is not deleted. Without, what the reading did not hold goes
// by name, as it is now.
std::vector<ChangedItem> RunCleanupPass(Registry& registry, ResultLog& log,
                                        const OptionStates& options, const Selection& read,
                                        HeldKeys& held, ReadingSaved saved);

class FileSystem;
struct BackupChoice;

// A clean-up as the user starts it: one reading of what the chosen options
// delete, holding its keys, which the backup, when there is one, writes as
// it reads, with its line ("Backup: " with the file's path, none when there
// is nothing to save); then the pass deletes from what was read. When the
// backup cannot be written whole, one "Backup failed: " line says why and
// nothing is deleted. With a backup, only what is still as the backup saved
// it is deleted: returned is what changed since and stayed.
std::vector<ChangedItem> RunCleanup(Registry& registry, FileSystem& files, ResultLog& log,
                                    const OptionStates& options, const BackupChoice& backup);

}  // namespace volmarin
