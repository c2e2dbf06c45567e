#include "cleanup/Backup.h"

#include <algorithm>
#include <bit>
#include <new>
#include <set>
#include <string>

#include "cleanup/ProductWords.h"
#include "cleanup/RegFile.h"
#include "cleanup/Restore.h"
#include "cleanup/Snapshot.h"

namespace volmarin {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kMostNamesTried = 1000;

Text InQuotes(const Text& text) { return u"\"" + text + u"\""; }

Text Because(const Text& what, const Text& reason) {
  return reason.empty() ? what : what + u" (" + reason + u")";
}

// "Ombrelith 2026-12-16 12.03.08.reg", then " (2)", " (3)" ... on a clash;
// "Ombrelith before restore 2026-12-16 12.03.08.reg" for a restore's.
Text BackupName(RegFileWriter::SavedBefore savedBefore, const LocalTime& time, int attempt) {
  const std::string stamp = PaddedDecimal(time.year, 4) + "-" + PaddedDecimal(time.month, 2) + "-" +
                            PaddedDecimal(time.day, 2) + " " + PaddedDecimal(time.hour, 2) + "." +
                            PaddedDecimal(time.minute, 2) + "." + PaddedDecimal(time.second, 2);
  Text name(savedBefore == RegFileWriter::SavedBefore::Deleting ? BackupNameStart
                                                                : RestoreBackupNameStart);
  name += TextFromUtf8(stamp);
  if (attempt > 1) name += u" (" + TextFromUtf8(std::to_string(attempt)) + u")";
  return name + Text(BackupNameEnd);
}

// Removes the temporary file unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(FileSystem& files) : files_(files) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    file_.reset();
    if (!path_.empty()) files_.RemoveFile(path_);
  }

  std::unique_ptr<OutputFile> file_;
  Text path_;  // emptied once the file has its name

 private:
  FileSystem& files_;
};

BackupOutcome NotWritten(Text reason) {
  return {BackupOutcome::Kind::NotWritten, std::move(reason)};
}

// The folder a run names (a relative one from the working folder), or when
// it names none the Documents folder's "Volmarin Backups", made as any
// folder is.
class ChosenFolder final : public BackupFolder {
 public:
  ChosenFolder(FileSystem& files, const Text& chosen) : files_(files), chosen_(chosen) {}

  bool Find(Text& path, Text& reason) override {
    if (!chosen_.empty()) {
      if (files_.FullPath(chosen_, path, reason)) return true;
      reason = Because(u"the folder " + InQuotes(chosen_) + u" cannot be found", reason);
      return false;
    }
    Text documents;
    if (!files_.DocumentsFolder(documents, reason)) {
      reason = Because(u"the Documents folder cannot be found", reason);
      return false;
    }
    path = files_.Join(documents, BackupFolderName);
    return true;
  }

  bool Make(const Text& path, Text& reason) override { return files_.CreateFolder(path, reason); }

 private:
  FileSystem& files_;
  const Text& chosen_;
};

// The folder the choice puts the backup in: one of its own, or `chosen`,
// the folder it names.
BackupFolder& PlaceOf(const BackupChoice& backup, ChosenFolder& chosen) {
  return backup.place ? *backup.place : chosen;
}

// A backup's file while it is written: the text goes to it in pieces of
// kChunk bytes as it is made, so that memory holds about one key's values
// and one piece at a time, never the file, and small keys share a write.
// The file and its folder are made only once there is something to save.
class BackupFile {
 public:
  BackupFile(FileSystem& files, BackupFolder& place, RegFileWriter::SavedBefore savedBefore)
      : files_(files),
        place_(place),
        savedBefore_(savedBefore),
        temporary_(files),
        writer_(savedBefore) {
    // Within a large value too, so that its text never waits whole.
    writer_.DrainPast(kChunk / sizeof(char16_t), [this](Text& text) { Save(text); });
  }

  RegFileWriter& Writer() { return writer_; }

  // The folder and the file, made when the first thing to save is read;
  // false once anything has failed.
  bool Started() {
    if (temporary_.file_) return Writing();
    if (!Writing()) return false;
    Text reason;
    if (!place_.Find(folder_, reason)) {
      outcome_ = NotWritten(reason);
      return false;
    }
    if (!place_.Make(folder_, reason)) {
      outcome_ =
          NotWritten(Because(u"the folder " + InQuotes(folder_) + u" cannot be made", reason));
      return false;
    }
    temporary_.file_ = files_.CreateTemporaryFile(folder_, temporary_.path_, reason);
    if (!temporary_.file_) {
      temporary_.path_.clear();
      outcome_ = CannotWrite(reason);
      return false;
    }
    // Only in the folder the file was made in, held as itself while the file is open.
    files_.RemoveLeftoverTemporaryFiles(folder_);
    const std::uint8_t byteOrderMark[] = {0xFF, 0xFE};
    if (!temporary_.file_->Write(byteOrderMark, sizeof byteOrderMark, reason)) {
      outcome_ = CannotWrite(reason);
      return false;
    }
    return true;
  }

  // False once a write has failed.
  bool Writing() const { return outcome_.kind != BackupOutcome::Kind::NotWritten; }

  // Nothing more is written, and the file goes.
  void Fail(Text reason) {
    if (Writing()) outcome_ = NotWritten(std::move(reason));
  }

  // Once everything is read: the file flushed, closed and given its name.
  BackupOutcome Finish() {
    if (!Writing() || !temporary_.file_) return outcome_;
    writer_.Finish();
    Text reason;
    if (!Save() || !temporary_.file_->Flush(reason) || !temporary_.file_->Close(reason)) {
      return Writing() ? CannotWrite(reason) : outcome_;
    }
    // Closed, the file keeps its folder where it is until it has its name.
    const LocalTime now = files_.Now();
    for (int attempt = 1; attempt <= kMostNamesTried; ++attempt) {
      Text path = files_.Join(folder_, BackupName(savedBefore_, now, attempt));
      switch (files_.RenameWithoutReplacing(temporary_.path_, path, reason)) {
        case RenameResult::Renamed:
          // Nothing after this may fail: the backup is in place.
          temporary_.path_.clear();
          return {BackupOutcome::Kind::Written, std::move(path)};
        case RenameResult::NameTaken:
          continue;
        case RenameResult::SystemError:
          return CannotWrite(reason);
      }
    }
    return CannotWrite(u"every name for this second is taken");
  }

 private:
  BackupOutcome CannotWrite(const Text& why) const {
    return NotWritten(Because(u"no file can be written in " + InQuotes(folder_), why));
  }

  // Writes the text made since the last call.
  bool Save() { return Save(writer_.TakeText()); }

  // Once one write has failed, nothing more is written.
  bool Save(const Text& text) {
    if (!Writing()) return false;
    Text reason;
    if (WriteUtf16Le(text, reason)) return true;
    outcome_ = CannotWrite(reason);
    return false;
  }

  bool WriteUtf16Le(TextView text, Text& reason) {
    if constexpr (std::endian::native == std::endian::little) {
      // The text's own units are the file's bytes.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
      const std::size_t size = text.size() * sizeof(char16_t);
      for (std::size_t done = 0; done < size; done += kChunk) {
        if (!temporary_.file_->Write(bytes + done, std::min(kChunk, size - done), reason)) {
          return false;
        }
      }
      return true;
    } else {
      for (std::size_t done = 0; done < text.size(); done += kChunk / 2) {
        const std::vector<std::uint8_t> bytes = Utf16LeBytes(text.substr(done, kChunk / 2));
        if (!temporary_.file_->Write(bytes.data(), bytes.size(), reason)) return false;
      }
      return true;
    }
  }

  FileSystem& files_;
  BackupFolder& place_;
  Text folder_;  // once found
  RegFileWriter::SavedBefore savedBefore_;
  TemporaryFile temporary_;
  RegFileWriter writer_;
  BackupOutcome outcome_;  // nothing to save, until something fails
};

// Writes the clean-up's backup while the snapshot is read.
class BackupWriter final : public SnapshotSink {
 public:
  BackupWriter(FileSystem& files, BackupFolder& place)
      : file_(files, place, RegFileWriter::SavedBefore::Deleting) {}

  bool KeyRead(const SnapshotOption& option, SnapshotKey& key) override {
    if (!file_.Started()) return false;
    RegFileWriter& writer = file_.Writer();
    if (option.option != treeOption_) {
      writer.BeginTree();
      treeOption_ = option.option;
    }
    writer.StartKey(key);
    for (NamedValue& value : key.values) {
      writer.AddValue(value);
      std::vector<std::uint8_t>().swap(value.data);
    }
    return file_.Writing();
  }

  bool ValueRead(const SnapshotOption&, const Text& settingsStoredPath,
                 SnapshotValue& value) override {
    if (!file_.Started()) return false;
    file_.Writer().AddSettingsValue(settingsStoredPath, value.stored);
    return file_.Writing();
  }

  bool UnreadableFound(const SnapshotOption& option, const UnreadableItem& item) override {
    // A listing option deletes nothing of a Settings key the pass cannot list either.
    if (OptionRow(option.option).RemovesListedValues()) return true;
    const Text key = item.item == ItemKind::Key ? item.name : Text(SettingsPath);
    file_.Fail(InQuotes(VisibleText(key)) + u" cannot be read");
    return false;
  }

  BackupOutcome Finish() { return file_.Finish(); }

 private:
  BackupFile file_;
  int treeOption_ = -1;
};

// Writes, as the restore's check walks the file, each value that the
// restore would overwrite with another type or other data, as it is now,
// below its key. A key line names a key by its whole path, so a key with
// such a value is written alone; one whose name only a record carries is
// written below its parent, which the key before must then lead to.
class OverwriteSaver final : public RestorePreview {
 public:
  OverwriteSaver(FileSystem& files, BackupFolder& place)
      : file_(files, place, RegFileWriter::SavedBefore::Restoring) {
    file_.Writer().BeginTree();
  }

  void Item(ItemKind item, const Text& name, RestoreOutcome, const Text&) override {
    if (item != ItemKind::Key) return;
    keyPath_ = name;
    keyIsLink_ = false;
    keyWritten_ = false;
  }

  void KeyNow(const Text& storedPath, bool differs, bool isLink, const Text& linkTarget) override {
    keyPath_ = storedPath;
    keyIsLink_ = isLink;
    linkTarget_ = linkTarget;
    if (differs) WriteKey();
  }

  void Differs(const NamedValue& now) override {
    if (!WriteKey() || !file_.Writing()) return;
    file_.Writer().AddValue(now);
  }

  BackupOutcome Finish() { return file_.Finish(); }

 private:
  // What the reader follows: the names of the key before, each with its
  // index among the keys written, or none when only a key line implied it.
  struct WrittenAncestor {
    Text name;
    std::size_t index;
  };

  // The key being visited, once, as it is stored.
  bool WriteKey() {
    if (keyWritten_) return true;
    if (!file_.Started() || !StartKey()) return false;
    keyWritten_ = true;
    return true;
  }

  bool StartKey() {
    std::vector<Text> names;
    std::vector<Text> paths;
    Text path(ProductKeyPath);
    for (std::size_t start = path.size() + 1; start <= keyPath_.size();) {
      const std::size_t end = std::min(keyPath_.find(u'\\', start), keyPath_.size());
      names.push_back(keyPath_.substr(start, end - start));
      paths.push_back(path += u'\\' + names.back());
      start = end + 1;
    }
    if (names.empty()) return true;  // the product's key: no file names it
    std::size_t firstRecord = 0;
    // A link is only ever a record, below a key the file names before it.
    const std::size_t lines = keyIsLink_ ? names.size() - 1 : names.size();
    while (firstRecord < lines && RegFileWriter::FitsAKeyLine(paths[firstRecord])) ++firstRecord;
    if (firstRecord == names.size()) return KeyLine(names, paths, names.size());
    std::size_t common = 0;
    while (common + 1 < names.size() && common < levels_.size() &&
           levels_[common].name == names[common]) {
      ++common;
    }
    // The records go below the last key a line can name: the reader is
    // taken there unless the key before leads there already.
    if (common < firstRecord && !KeyLine(names, paths, firstRecord)) return false;
    for (std::size_t i = std::max(common, firstRecord); i < names.size(); ++i) {
      const std::size_t parent = i > firstRecord ? levels_[i - 1].index : SnapshotKey::NoParent;
      Add(paths[i], parent);
      levels_.resize(i);
      levels_.push_back({names[i], written_ - 1});
    }
    return true;
  }

  // The key of the first `count` names as a key line of its own. Each key
  // goes in the file once.
  bool KeyLine(const std::vector<Text>& names, const std::vector<Text>& paths, std::size_t count) {
    const Text& path = paths[count - 1];
    if (!keyLines_.insert(path).second) {
      file_.Fail(u"it would name " + InQuotes(VisibleText(path)) +
                 u" twice, as the file does not keep the keys below it together");
      return false;
    }
    Add(path, SnapshotKey::NoParent);
    levels_.clear();
    for (std::size_t i = 0; i < count; ++i) {
      levels_.push_back({names[i], i + 1 == count ? written_ - 1 : SnapshotKey::NoParent});
    }
    return true;
  }

  void Add(const Text& path, std::size_t parent) {
    SnapshotKey key;
    key.path = path;
    key.storedPath = path;
    key.parent = parent;
    if (path.size() == keyPath_.size()) {
      key.isLink = keyIsLink_;
      key.linkTarget = linkTarget_;
    }
    file_.Writer().StartKey(key);
    ++written_;
  }

  BackupFile file_;
  Text keyPath_;  // as stored, where the key exists
  bool keyIsLink_ = false;
  Text linkTarget_;  // a link's, now
  bool keyWritten_ = false;
  std::vector<WrittenAncestor> levels_;
  std::set<Text> keyLines_;
  std::size_t written_ = 0;
};

// The backup's outcome, or why it failed when something threw.
template <typename Save>
BackupOutcome Guarded(Save save) {
  try {
    return save();
  } catch (const std::bad_alloc&) {
    return NotWritten(u"out of memory");
  } catch (const std::exception& caught) {
    return NotWritten(TextFromUtf8(caught.what()));
  }
}

// The backup of what `read` gets, which keeps its keys open with `hold`.
BackupOutcome BackUpReading(Registry& registry, const OptionStates& options, FileSystem& files,
                            const BackupChoice& backup, Snapshot& read, bool hold) {
  return Guarded([&] {
    ChosenFolder chosen(files, backup.folder);
    BackupWriter writer(files, PlaceOf(backup, chosen));
    read = TakeSnapshot(registry, options, {ValueData::Full, &writer, hold});
    return writer.Finish();
  });
}

// The line a backup's outcome gives; false when it failed and nothing may
// be changed.

}  // namespace

BackupOutcome BackUp(Registry& registry, const OptionStates& options, FileSystem& files,
                     const Text& folder) {
  Snapshot read;
  return BackUpReading(registry, options, files, BackupChoice{true, folder}, read, false);
}

bool BackUpBeforeDeleting(Registry& registry, const OptionStates& options, FileSystem& files,
                          ResultLog& log, const BackupChoice& backup, Snapshot& read) {
  const BackupOutcome saved = BackUpReading(registry, options, files, backup, read, true);
  return LogBackup(log, saved, u". Nothing was deleted.");
}

BackupOutcome BackUpOverwrites(Registry& registry, const BackupFeed& feed, FileSystem& files,
                               const BackupChoice& backup, Text& refusal, RestoreGround* ground) {
  return Guarded([&] {
    ChosenFolder chosen(files, backup.folder);
    OverwriteSaver saver(files, PlaceOf(backup, chosen));
    // Refused, the restore writes nothing either.
    refusal = CheckBackup(registry, feed, saver, ground).refusal;
    if (!refusal.empty()) return BackupOutcome{};
    return saver.Finish();
  });
}

bool RestoreAfterBackup(Registry& registry, FileSystem& files, ResultLog& log,
                        const BackupFeed& feed, const BackupChoice& backup, Text& refusal,
                        RestoreDifferences* differs) {
  if (!backup.enabled) return RestoreBackup(registry, feed, log, refusal, differs);
  // The backup's walk holds open what it read, for the restore to write
  // through: each key is opened once.
  RestoreGround ground;
  const BackupOutcome outcome = BackUpOverwrites(registry, feed, files, backup, refusal, &ground);
  if (!refusal.empty()) return false;
  if (!LogBackup(log, outcome, u". Nothing was written.")) return true;
  return RestoreBackup(registry, feed, log, refusal, differs, &ground);
}

}  // namespace volmarin
