#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "cleanup/RegFileReader.h"
#include "cleanup/ResultLog.h"

namespace volmarin {

// Hands every key and value of a backup to `sink`, in the file's order, as a
// reading of it does; false with the reason when it cannot (the file can no
// longer be read). A restore reads its file again for each walk, so that it
// never holds more than one value.
using BackupFeed = std::function<bool(BackupSink& sink, Text& reason)>;
// The feed of a backup read whole.
BackupFeed FeedOf(const BackupContents& contents);
// The feed of a file read again each time, checked as the first reading
// was; `source`, `names` and `hive` must outlive it.
BackupFeed FeedOf(BackupSource& source, const NameRule& names, TextView hive);

// Puts back every key and value of a backup read whole beforehand: keys in
// their stored casing, each opened or created one name at a time relative
// to its open parent, from the product's key down (so that no depth needs a
// long path and no link on the way is ever followed), links as links to
// their recorded targets, values created or overwritten with their exact
// type and bytes. Deletes nothing and writes nothing into a key that is a
// link: a key the file gives as an ordinary one that is a link in the
// registry fails, with everything below it. One "Restored: " or "Failed: "
// line per key (by its path) and value (by its name); a std::exception is
// logged and ends it. Once the log must stop, nothing more is written.
//
// Refused before anything is written, returning false with the reason, when
// a key on the way to the product's key, or that key itself, is a link.
//
// With `differs`, each key is read back as ReadBackRestore does, but
// through the handle that wrote it, before it is closed: at once for the
// key itself, once all its values are written for them.
//
// With `ground` from the walk of its backup just before, the keys that walk
// held open are written through as they are (not opened again), and a value
// it found already as the file gives it is not written.
class RestoreDifferences;
struct RestoreGround;
bool RestoreBackup(Registry& registry, const BackupFeed& feed, ResultLog& log, Text& refusal,
                   RestoreDifferences* differs = nullptr, RestoreGround* ground = nullptr);
bool RestoreBackup(Registry& registry, const BackupContents& contents, ResultLog& log,
                   Text& refusal);

// What a restore would do now, changing nothing: each key and value in the
// file's order, as the restore's walk would meet it, by the same rules.
enum class RestoreOutcome { Create, Overwrite, WouldFail };
class RestorePreview {
 public:
  RestorePreview() = default;
  RestorePreview(const RestorePreview&) = delete;
  RestorePreview& operator=(const RestorePreview&) = delete;
  virtual ~RestorePreview() = default;

  // `because` says why it would fail where the registry's rules tell
  // without a write (as the restore's line would); otherwise empty.
  virtual void Item(ItemKind item, const Text& name, RestoreOutcome outcome,
                    const Text& because) = 0;
  // Right after the Item of a value that exists with another type or other
  // data than the file's: the value as it is now, which the restore would
  // overwrite and its backup saves first.
  virtual void Differs(const NamedValue& now) { static_cast<void>(now); }
  // Right after the Item of a key that exists: its path with every name as
  // the registry stores it; whether the restore changes it, which its backup
  // saves first (a name's casing differs from the file's, or a link leads
  // elsewhere than the file's `linkTarget`); a link's target now.
  virtual void KeyNow(const Text& storedPath, bool differs, bool isLink, const Text& linkTarget) {
    static_cast<void>(storedPath);
    static_cast<void>(differs);
    static_cast<void>(isLink);
    static_cast<void>(linkTarget);
  }
};
// What a walk of CheckBackup found, for a restore of the same file right
// after it to go on from: each ordinary key of the file that exists, held
// open with the restore's rights, with whether each of its values in the
// file is there already with its type and data. By the order of the file's
// keys, the first kHeldAtMost of them; the rest are opened again.
struct RestoreGround {
  static constexpr std::size_t kHeldAtMost = std::size_t{1} << 16;
  struct FoundKey {
    std::shared_ptr<RegistryObject> held;  // null where none is held
    bool casingDiffers = false;            // of a held key, from the file's
    std::vector<bool> valueThere;          // of a held key, by the order of its values
  };
  std::vector<FoundKey> keys;
};

// What a check of a backup found besides what it told its preview.
struct RestoreCheck {
  // A link on the way to the product's key, by its path from the root, or
  // empty: with one, the restore is refused and nothing is walked.
  Text linkOnTheWay;
  Text refusal;  // why the restore would be refused, or empty
  // How many values it would overwrite with another type or other data,
  // and keys it would change (RestorePreview::KeyNow): those its backup
  // saves first.
  std::size_t toSave = 0;
  bool Refused() const { return !refusal.empty(); }
};

// With `ground`, what it finds is kept there.
RestoreCheck CheckBackup(Registry& registry, const BackupFeed& feed, RestorePreview& preview,
                         RestoreGround* ground = nullptr);
// The same, telling no preview.
RestoreCheck CheckBackup(Registry& registry, const BackupFeed& feed);
// False with the reason where the restore would be refused.
bool CheckBackup(Registry& registry, const BackupContents& contents, RestorePreview& preview,
                 Text& refusal);

// Reads back every key and value of the file after a restore: names by
// their code units, values by exact type and bytes, links as links with
// their targets. `differs` is told each item that is not as the file says,
// as the restore's lines name it; true when none is.
class RestoreDifferences {
 public:
  RestoreDifferences() = default;
  RestoreDifferences(const RestoreDifferences&) = delete;
  RestoreDifferences& operator=(const RestoreDifferences&) = delete;
  virtual ~RestoreDifferences() = default;

  virtual void NotAsSaved(ItemKind item, const Text& name) = 0;
};
// `largestKeyBytes` is the most data the values of one key of the file hold
// (BackupCounts): up to a few MiB they are read back in one listing.
bool ReadBackRestore(Registry& registry, const BackupFeed& feed, RestoreDifferences& differs,
                     std::size_t largestKeyBytes);
bool ReadBackRestore(Registry& registry, const BackupContents& contents,
                     RestoreDifferences& differs);

// RestoreCheck::toSave alone: none where a link on the way refuses the restore.
std::size_t ValuesToSave(Registry& registry, const BackupFeed& feed);

}  // namespace volmarin
