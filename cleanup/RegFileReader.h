#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cleanup/Registry.h"

namespace volmarin {

// One key of a backup, as the file gives it: reached from the key before by
// keeping the first `keep` names of its path below the product's key and
// adding `names`; the last name is the key's own.
struct BackupKey {
  std::size_t keep = 0;
  std::vector<Text> names;  // each one name, never a path
  bool isLink = false;
  Text linkTarget;  // a link's target, as the registry names it
  std::vector<NamedValue> values;
};

struct BackupContents {
  std::vector<BackupKey> keys;  // in the file's order
  std::size_t valueCount = 0;
};

struct BackupRefusal {
  std::size_t line = 1;  // from 1
  Text reason;
  // "line 12: ..." as one line shows it.
  Text Message() const;
};

// Reads a backup written by RegFileWriter, strictly, so that no file can
// steer a write: UTF-16LE after its byte order mark, version 5.00, CR LF
// line ends, every line a form the writer writes, ending in its last record;
// every key inside the product's key, each record's name one name (no
// backslash); no key or value below a link, no key twice and no two values
// of one key that the registry would take for one (by its case rule); every
// link's target below `hive`, the registry's name for the user's own key
// (Registry::RootName). True with `contents` filled; otherwise false with
// the first line at fault, and `contents` stays as it was.
bool ReadBackup(const std::uint8_t* bytes, std::size_t size, TextView hive,
                BackupContents& contents, BackupRefusal& refusal);

}  // namespace volmarin
