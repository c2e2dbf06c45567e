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
  std::vector<Text> names;
  bool isLink = false;
  Text linkTarget;  // a link's target, as the registry names it
  std::vector<NamedValue> values;
};

struct BackupContents {
  std::vector<BackupKey> keys;  // in the file's order
  std::size_t valueCount = 0;
};

struct BackupRefusal {
  std::size_t line = 0;  // from 1; 0 when the whole file is at fault
  Text reason;
  // "line 12: ..." as one line shows it.
  Text Message() const;
};

// Reads a backup written by RegFileWriter, strictly: UTF-16LE after its byte
// order mark, version 5.00, CR LF line ends, every line a form the writer
// writes, ending in its last record; every key inside the product's key, no
// key below a link, every link's target in the current user's part of the
// registry. True with `contents` filled; otherwise false with the first line
// at fault, and `contents` stays as it was.
bool ReadBackup(const std::uint8_t* bytes, std::size_t size, BackupContents& contents,
                BackupRefusal& refusal);

}  // namespace volmarin
