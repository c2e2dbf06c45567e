#include "cleanup/Backup.h"

#include <algorithm>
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

// What exists but could not be read, and so could be deleted unsaved. A
// Settings key that cannot be listed is not: "Preferences" deletes nothing
// of what the pass cannot list either.
const UnreadableItem* FirstUnsaved(const Selection& selection) {
  for (const SelectedOption& option : selection.options) {
    if (option.option != Preferences && !option.unreadable.empty()) {
      return &option.unreadable.front();
    }
  }
  return nullptr;
}

BackupOutcome Failed(Text reason) { return {BackupOutcome::Kind::Failed, std::move(reason)}; }

BackupOutcome Write(const Selection& selection, FileSystem& files, Text folder) {
  Text reason;
  if (!folder.empty()) {
    Text full;
    if (!files.FullPath(folder, full, reason)) {
      return Failed(Because(u"the folder " + InQuotes(folder) + u" cannot be found", reason));
    }
    folder = std::move(full);
  } else {
    Text documents;
    if (!files.DocumentsFolder(documents, reason)) {
      return Failed(Because(u"the Documents folder cannot be found", reason));
    }
    folder = files.Join(documents, BackupFolderName);
  }
  if (!files.CreateFolder(folder, reason)) {
    return Failed(Because(u"the folder " + InQuotes(folder) + u" cannot be made", reason));
  }
  files.RemoveLeftoverTemporaryFiles(folder);
  const std::vector<std::uint8_t> bytes = RegFileBytes(RegFileText(selection));

  TemporaryFile temporary(files);
  const auto cannotWrite = [&](const Text& why) {
    return Failed(Because(u"no file can be written in " + InQuotes(folder), why));
  };
  temporary.file_ = files.CreateTemporaryFile(folder, temporary.path_, reason);
  if (!temporary.file_) {
    temporary.path_.clear();
    return cannotWrite(reason);
  }
  for (std::size_t done = 0; done < bytes.size(); done += kChunk) {
    const std::size_t size = std::min(kChunk, bytes.size() - done);
    if (!temporary.file_->Write(bytes.data() + done, size, reason)) return cannotWrite(reason);
  }
  if (!temporary.file_->Flush(reason) || !temporary.file_->Close(reason)) {
    return cannotWrite(reason);
  }
  temporary.file_.reset();

  const LocalTime now = files.Now();
  for (int attempt = 1; attempt <= kMostNamesTried; ++attempt) {
    Text path = files.Join(folder, BackupName(now, attempt));
    switch (files.RenameWithoutReplacing(temporary.path_, path, reason)) {
      case RenameResult::Renamed:
        // Nothing after this may fail: the backup is in place.
        temporary.path_.clear();
        return {BackupOutcome::Kind::Written, std::move(path)};
      case RenameResult::NameTaken:
        continue;
      case RenameResult::Failed:
        return cannotWrite(reason);
    }
  }
  return cannotWrite(u"every name for this second is taken");
}

}  // namespace

BackupOutcome BackUp(Registry& registry, const OptionStates& options, FileSystem& files,
                     const Text& folder) {
  try {
    const Selection selection = ReadSelection(registry, options);
    if (const UnreadableItem* unreadable = FirstUnsaved(selection)) {
      const Text& key = unreadable->item == ItemKind::Key ? unreadable->name : Text(SettingsPath);
      return Failed(InQuotes(VisibleText(key)) + u" cannot be read");
    }
    if (selection.Empty()) return {};
    return Write(selection, files, folder);
  } catch (const std::bad_alloc&) {
    return Failed(u"out of memory");
  } catch (const std::exception& caught) {
    return Failed(TextFromUtf8(caught.what()));
  }
}

void RunCleanup(Registry& registry, FileSystem& files, ResultLog& log, const OptionStates& options,
                const BackupChoice& backup) {
  if (backup.enabled) {
    const BackupOutcome outcome = BackUp(registry, options, files, backup.folder);
    switch (outcome.kind) {
      case BackupOutcome::Kind::NothingToSave:
        break;
      case BackupOutcome::Kind::Written:
        log.Report({ResultKind::Backup, ItemKind::None, outcome.subject});
        break;
      case BackupOutcome::Kind::Failed:
        log.Report({ResultKind::BackupFailed, ItemKind::None,
                    outcome.subject + u". Nothing was deleted."});
        return;
    }
  }
  RunCleanupPass(registry, log, options);
}

}  // namespace volmarin
