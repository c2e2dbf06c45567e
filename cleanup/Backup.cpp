#include "cleanup/Backup.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <new>
#include <string>

#include "cleanup/RegFile.h"
#include "cleanup/Selection.h"

namespace volmarin {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kMostNamesTried = 1000;

Text InQuotes(const Text& text) { return u"\"" + text + u"\""; }

Text Because(const Text& what, const Text& reason) {
  return reason.empty() ? what : what + u" (" + reason + u")";
}

// "Ombrelith 2026-12-16 12.03.08.reg", then " (2)", " (3)" ... on a clash.
Text BackupName(const LocalTime& time, int attempt) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d.%02d.%02d", time.year, time.month,
                time.day, time.hour, time.minute, time.second);
  Text name = u"Ombrelith " + TextFromUtf8(stamp);
  if (attempt > 1) name += u" (" + TextFromUtf8(std::to_string(attempt)) + u")";
  return name + u".reg";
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

BackupOutcome Failed(Text reason) { return {BackupOutcome::Kind::Failed, std::move(reason)}; }

// Writes the backup while the selection is read: the text goes to the file
// in pieces of kChunk bytes as it is made, so that memory holds about one
// key's values and one piece at a time, never the file, and small keys
// share a write. The file and its folder are made only once there is
// something to save.
class BackupWriter final : public SelectionSink {
 public:
  BackupWriter(FileSystem& files, Text folder)
      : files_(files), folder_(std::move(folder)), temporary_(files) {
    // Within a large value too, so that its text never waits whole.
    writer_.DrainPast(kChunk / sizeof(char16_t), [this](Text& text) { Save(text); });
  }

  bool KeyRead(const SelectedOption& option, SelectedKey& key) override {
    if (!Started()) return false;
    if (option.option != treeOption_) {
      writer_.BeginTree();
      treeOption_ = option.option;
    }
    writer_.StartKey(key);
    for (NamedValue& value : key.values) {
      writer_.AddValue(value);
      std::vector<std::uint8_t>().swap(value.data);
    }
    return Writing();
  }

  bool ValueRead(const SelectedOption&, const Text& settingsStoredPath,
                 SelectedValue& value) override {
    if (!Started()) return false;
    writer_.AddSettingsValue(settingsStoredPath, value.stored);
    return Writing();
  }

  bool UnreadableFound(const SelectedOption& option, const UnreadableItem& item) override {
    // "Preferences" deletes nothing of a Settings key the pass cannot list either.
    if (option.option == Preferences) return true;
    const Text key = item.item == ItemKind::Key ? item.name : Text(SettingsPath);
    outcome_ = Failed(InQuotes(VisibleText(key)) + u" cannot be read");
    return false;
  }

  // Once everything is read: the file flushed, closed and given its name.
  BackupOutcome Finish() {
    if (outcome_.kind == BackupOutcome::Kind::Failed || !temporary_.file_) return outcome_;
    writer_.Finish();
    Text reason;
    if (!Save() || !temporary_.file_->Flush(reason) || !temporary_.file_->Close(reason)) {
      return outcome_.kind == BackupOutcome::Kind::Failed ? outcome_ : CannotWrite(reason);
    }
    temporary_.file_.reset();
    const LocalTime now = files_.Now();
    for (int attempt = 1; attempt <= kMostNamesTried; ++attempt) {
      Text path = files_.Join(folder_, BackupName(now, attempt));
      switch (files_.RenameWithoutReplacing(temporary_.path_, path, reason)) {
        case RenameResult::Renamed:
          // Nothing after this may fail: the backup is in place.
          temporary_.path_.clear();
          return {BackupOutcome::Kind::Written, std::move(path)};
        case RenameResult::NameTaken:
          continue;
        case RenameResult::Failed:
          return CannotWrite(reason);
      }
    }
    return CannotWrite(u"every name for this second is taken");
  }

 private:
  BackupOutcome CannotWrite(const Text& why) const {
    return Failed(Because(u"no file can be written in " + InQuotes(folder_), why));
  }

  // The folder and the file, made when the first thing to save is read.
  bool Started() {
    if (temporary_.file_) return true;
    if (outcome_.kind == BackupOutcome::Kind::Failed) return false;
    Text reason;
    if (!folder_.empty()) {
      Text full;
      if (!files_.FullPath(folder_, full, reason)) {
        outcome_ =
            Failed(Because(u"the folder " + InQuotes(folder_) + u" cannot be found", reason));
        return false;
      }
      folder_ = std::move(full);
    } else {
      Text documents;
      if (!files_.DocumentsFolder(documents, reason)) {
        outcome_ = Failed(Because(u"the Documents folder cannot be found", reason));
        return false;
      }
      folder_ = files_.Join(documents, BackupFolderName);
    }
    if (!files_.CreateFolder(folder_, reason)) {
      outcome_ = Failed(Because(u"the folder " + InQuotes(folder_) + u" cannot be made", reason));
      return false;
    }
    files_.RemoveLeftoverTemporaryFiles(folder_);
    temporary_.file_ = files_.CreateTemporaryFile(folder_, temporary_.path_, reason);
    if (!temporary_.file_) {
      temporary_.path_.clear();
      outcome_ = CannotWrite(reason);
      return false;
    }
    const std::uint8_t byteOrderMark[] = {0xFF, 0xFE};
    if (!temporary_.file_->Write(byteOrderMark, sizeof byteOrderMark, reason)) {
      outcome_ = CannotWrite(reason);
      return false;
    }
    return true;
  }

  // Writes the text made since the last call.
  bool Save() { return Save(writer_.TakeText()); }

  // False once a write has failed.
  bool Writing() const { return outcome_.kind != BackupOutcome::Kind::Failed; }

  // Once one write has failed, nothing more is written.
  bool Save(const Text& text) {
    if (outcome_.kind == BackupOutcome::Kind::Failed) return false;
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
  Text folder_;  // as asked for, then as found
  TemporaryFile temporary_;
  RegFileWriter writer_;
  int treeOption_ = -1;
  BackupOutcome outcome_;  // nothing to save, until something fails
};

// The backup of what `read` gets, which `hold`, when given, keeps open.
BackupOutcome BackUpReading(Registry& registry, const OptionStates& options, FileSystem& files,
                            const Text& folder, Selection& read, HeldKeys* hold) {
  try {
    BackupWriter writer(files, folder);
    read = ReadSelection(registry, options, {ValueData::Full, &writer, hold});
    return writer.Finish();
  } catch (const std::bad_alloc&) {
    return Failed(u"out of memory");
  } catch (const std::exception& caught) {
    return Failed(TextFromUtf8(caught.what()));
  }
}

}  // namespace

BackupOutcome BackUp(Registry& registry, const OptionStates& options, FileSystem& files,
                     const Text& folder) {
  Selection read;
  return BackUpReading(registry, options, files, folder, read, nullptr);
}

std::vector<ChangedItem> RunCleanup(Registry& registry, FileSystem& files, ResultLog& log,
                                    const OptionStates& options, const BackupChoice& backup) {
  if (!backup.enabled) {
    RunCleanupPass(registry, log, options);
    return {};
  }
  // One walk: what the backup reads stays open, and the pass deletes
  // through it once the file has its name.
  Selection read;
  HeldKeys held;
  const BackupOutcome outcome = BackUpReading(registry, options, files, backup.folder, read, &held);
  switch (outcome.kind) {
    case BackupOutcome::Kind::NothingToSave:
      break;
    case BackupOutcome::Kind::Written:
      log.Report({ResultKind::Backup, ItemKind::None, outcome.subject});
      break;
    case BackupOutcome::Kind::Failed:
      log.Report(
          {ResultKind::BackupFailed, ItemKind::None, outcome.subject + u". Nothing was deleted."});
      return {};
  }
  const auto turn = registry.TakeDeletionTurn();
  return RunCleanupPass(registry, log, options, read, held);
}

}  // namespace volmarin
