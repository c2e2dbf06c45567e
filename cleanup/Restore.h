#pragma once

#include "cleanup/RegFileReader.h"
#include "cleanup/ResultLog.h"

namespace volmarin {

// Puts back every key and value of a backup read whole beforehand: keys in
// their stored casing, each created relative to its open parent (so that no
// depth needs a long path), links as links to their recorded targets,
// values created or overwritten with their exact type and bytes. Deletes
// nothing, follows no link, and writes nothing below a key that turns out
// to be a link. One "Restored: " or "Failed: " line per key (by its path)
// and value (by its name); a std::exception is logged and ends it.
void RestoreBackup(Registry& registry, const BackupContents& contents, ResultLog& log);

// What a restore would do, changing nothing: each key and value in the
// file's order, with whether it exists now (and would be overwritten) or
// not (and would be created).
class RestorePreview {
 public:
  RestorePreview() = default;
  RestorePreview(const RestorePreview&) = delete;
  RestorePreview& operator=(const RestorePreview&) = delete;
  virtual ~RestorePreview() = default;

  virtual void Item(ItemKind item, const Text& name, bool exists) = 0;
  // Right after the Item of a value that exists with another type or other
  // data than the file's: the value as it is now, which the restore would
  // overwrite and its backup saves first.
  virtual void Differs(const NamedValue& now) { static_cast<void>(now); }
  // Before the Item of a key that exists but cannot be read, when the file
  // has values for it: what the restore would overwrite there cannot be told.
  virtual void Unreadable(const Text& path) { static_cast<void>(path); }
};
void CheckBackup(Registry& registry, const BackupContents& contents, RestorePreview& preview);

// How many values a restore would overwrite with another type or other
// data: those its backup saves first. Changes nothing.
std::size_t ValuesToSave(Registry& registry, const BackupContents& contents);

}  // namespace volmarin
