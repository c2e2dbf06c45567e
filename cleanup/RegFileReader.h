#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "cleanup/FileSystem.h"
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
  std::size_t line = 1;  // from 1; 0 when no line of the file is at fault
  Text reason;
  // "line 12: ..." as one line shows it, or the reason alone without a line.
  Text Message() const;
};

// Bytes in memory as a source.
class BytesSource final : public BackupSource {
 public:
  BytesSource(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  bool Rewind(Text&) override {
    at_ = 0;
    return true;
  }
  bool Read(std::uint8_t* into, std::size_t size, std::size_t& got, Text& reason) override;

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// Takes a backup's keys and values one at a time, in the file's order, each
// once it is whole: a key (without its values), then each of its values.
class BackupSink {
 public:
  BackupSink() = default;
  BackupSink(const BackupSink&) = delete;
  BackupSink& operator=(const BackupSink&) = delete;
  virtual ~BackupSink() = default;

  virtual void Key(const BackupKey& key) = 0;
  virtual void Value(const NamedValue& value) = 0;
};

// A digest of a key's path from its parent's (0: the product's key) and its
// own name as the registry folds it; of a value's name the same way.
using PathDigest = std::function<std::uint64_t(std::uint64_t parent, TextView foldedName)>;

struct BackupCounts {
  std::size_t keys = 0;
  std::size_t values = 0;
  std::size_t largestKeyBytes = 0;  // the most data the values of one key hold
};

// Reads a backup written by RegFileWriter, strictly, so that no file can
// steer a write: UTF-16LE after its byte order mark, version 5.00, CR LF
// line ends, every line a form the writer writes, ending in its last record;
// every key inside the product's key, each record's name one name (no
// backslash); no key or value below a link, no key twice and no two values
// of one key that the registry would take for one (by `names`, the case
// rule of the registry it is restored to: Registry::Names); every link's
// target below `hive`, the registry's name for the user's own key
// (Registry::RootName), by the same rule. True with `contents` filled; otherwise false with
// the first line at fault, and `contents` stays as it was.
//
// The file streams through: what is held is a bounded piece of the line
// being read, one value, the path to the key being read and one 64-bit
// record per key the file names (a digest of its path), whatever its size.
// A line longer than any the registry's names and paths make is refused
// once that many units are read, unless it is a value's quoted text. Each
// key and value goes to `sink`, when given, as soon as it is whole; without
// one, the whole file is only checked. A file is known to be accepted only
// at its end, so a caller writes on a second reading.
//
// Two keys or values whose digests are equal are taken for one only once
// the file, read again, shows that their names are: `digest` (seeded anew
// in each process when empty) only changes how often that happens.
bool ReadBackup(BackupSource& source, const NameRule& names, TextView hive, BackupSink* sink,
                BackupCounts& counts, BackupRefusal& refusal, const PathDigest& digest = {});

// The same over bytes in memory, every key and value kept in `contents`.
bool ReadBackup(const std::uint8_t* bytes, std::size_t size, const NameRule& names, TextView hive,
                BackupContents& contents, BackupRefusal& refusal);

// Hands a backup read whole to `sink` as a reading would.
void ReplayBackup(const BackupContents& contents, BackupSink& sink);

}  // namespace volmarin
