#pragma once

#include <exception>
#include <utility>

#include "cleanup/ProductWords.h"
#include "cleanup/Registry.h"
#include "cleanup/Text.h"

namespace volmarin {

// What a clean-up reports, one event per attempt or failure, with the exact
// name it concerns; the window and the console each turn events into text.
enum class ResultKind {
  Deleted,
  Failed,
  Exception,
  Backup,
  BackupFailed,
  Restored,
  Restoring,
  Busy,
  Waiting,
};
enum class ItemKind { None, Key, Value };

struct ResultEvent {
  ResultEvent(ResultKind kind, ItemKind what, Text name, RegistryResult reason = {})
      : result(kind), item(what), subject(std::move(name)), why(reason) {}

  ResultKind result;
  ItemKind item;
  // The key path or value name, exactly; the message; or the backup's path
  // (Restoring: the file restored).
  Text subject;
  // A restore's value: the key it is written into, which its line names.
  // Empty for every other event, the clean-up's values among them.
  Text key;
  // Why a deletion failed: Missing when the item was not there, NotAsRead
  // when it stayed because it changed or kept subkeys. It shows in no line.
  RegistryResult why;
  // Why a restore's write fails where that is known before it is tried:
  // its line shows it in parentheses after the name.
  Text because;
  // The same report: the same line for the same kind of item, whatever the
  // reason behind it.
  friend bool operator==(const ResultEvent& a, const ResultEvent& b) {
    return a.result == b.result && a.item == b.item && a.subject == b.subject && a.key == b.key &&
           a.because == b.because;
  }
};

// An ordered sink of events that only ever appends at the end.
class ResultLog {
 public:
  ResultLog() = default;
  ResultLog(const ResultLog&) = delete;
  ResultLog& operator=(const ResultLog&) = delete;
  virtual ~ResultLog() = default;

  virtual void Report(const ResultEvent& event) = 0;
  // True once events no longer reach whoever reads them: from then on
  // nothing more is changed, as a change would go untold. Asked before each
  // deletion and each write, so a log that holds its lines hands them on
  // when asked.
  virtual bool MustStop() const { return false; }
};

// Why a clean-up that could not have its turn deleted nothing.
inline constexpr TextView BusyMessage =
    u"another clean-up of these settings is running; nothing was deleted.";
// Said before a clean-up waits for its turn, which another one holds.
inline constexpr TextView WaitingMessage = u"another clean-up of these settings is running.";

// A name as a line shows it: every control character (U+0000-U+001F, U+007F)
// becomes its visible picture, so that no name can cut a line short, break
// it in two or forge another; everything else stays as stored.
Text VisibleText(TextView text);

// The event's line: its prefix followed by the subject, made visible, and,
// for a value with its key, InKey(key); then Because(because), if any.
Text ResultLine(const ResultEvent& event);

// What a restore's line of a value adds after the value's name: " (in KEY)",
// the key made visible.
Text InKey(TextView key);
// What a restore's line, or its check's, adds for a write known to fail:
// " (WHY)"; nothing for an empty reason.
Text Because(TextView why);

// A restore's lines as both programs show them: first the file restored
// (before the backup of what it overwrites), once the restore says anything,
// then each event, a value's with the key it is written into (the key
// line before it).
class RestoreLog final : public ResultLog {
 public:
  RestoreLog(ResultLog& log, Text file) : log_(log), file_(std::move(file)) {}
  void Report(const ResultEvent& event) override;
  bool MustStop() const override { return log_.MustStop(); }

 private:
  ResultLog& log_;
  Text file_;  // until its line is written
  bool fileReported_ = false;
  Text key_;
};

// Why an item stayed without a deletion tried: it is not as it was read.
inline constexpr RegistryResult NotAsRead{RegistryStatus::NotAsRead};

struct BackupOutcome {
  enum class Kind { NothingToSave, Written, NotWritten };
  Kind kind = Kind::NothingToSave;
  Text subject;  // the file's full path, or why it could not be written
};

// Reports a backup's line: "Backup: " with its path, or "Backup failed: "
// with why and `nothingDone`, when false is returned; none when there was
// nothing to save.
bool LogBackup(ResultLog& log, const BackupOutcome& outcome, TextView nothingDone);

// Reports "Deleted: " or "Failed: " for the name, as the deletion's result
// says, with the result's reason; returns whether it succeeded.
bool LogResult(ResultLog& log, ItemKind item, Text name, RegistryResult result);

// Reports "Exception: " followed by the exception's message.
void LogException(ResultLog& log, const std::exception& caught);

}  // namespace volmarin
