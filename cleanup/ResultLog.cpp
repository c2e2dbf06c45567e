/*
 * Turns clean-up events into single lines of text and gives callers helpers that build such events
 * and send them to a log. ResultLine joins a prefix, the subject and optional parentheses, passing
 * the variable parts through VisibleText. RestoreLog stands in front of another log and keeps
 * state between calls, so a key's event must come before those of its values.
 */
#include "cleanup/ResultLog.h"

namespace volmarin {

Text VisibleText(TextView text) {
  Text visible(text);
  for (char16_t& unit : visible) {
    if (unit < 0x20) {
      // A tab, 0x09, becomes U+2409.
      unit = static_cast<char16_t>(0x2400 + unit);  // the Control Pictures block
    } else if (unit == 0x7F) {
      // Adding 0x2400 would give U+247F here, so this unit is mapped on its own.
      unit = u'\u2421';
    }
  }
  return visible;
}

Text ResultLine(const ResultEvent& event) {
  TextView prefix;
  switch (event.result) {
    case ResultKind::Deleted:
      prefix = DeletedPrefix;
      break;
    case ResultKind::Failed:
      prefix = FailedPrefix;
      break;
    case ResultKind::Exception:
      prefix = ExceptionPrefix;
      break;
    case ResultKind::Backup:
      prefix = BackupPrefix;
      break;
    case ResultKind::BackupFailed:
      prefix = BackupFailedPrefix;
      break;
    case ResultKind::Restored:
      prefix = RestoredPrefix;
      break;
    case ResultKind::Restoring:
      prefix = RestoringPrefix;
      break;
    case ResultKind::Busy:
      prefix = BusyPrefix;
      break;
    case ResultKind::Waiting:
      prefix = WaitingPrefix;
      break;
  }
  Text line(prefix);
  line += VisibleText(event.subject);
  if (event.item == ItemKind::Value && !event.key.empty()) line += InKey(event.key);
  line += Because(event.because);
  return line;
}

Text InKey(TextView key) { return u" (in " + VisibleText(key) + u")"; }

Text Because(TextView why) { return why.empty() ? Text() : u" (" + VisibleText(why) + u")"; }

void RestoreLog::Report(const ResultEvent& event) {
  // The exchange returns the old flag, so only the first call enters and file_ is moved from once.
  if (!std::exchange(fileReported_, true)) {
    log_.Report({ResultKind::Restoring, ItemKind::None, std::move(file_)});
  }
  // Kept for the value events that follow; until a key is reported it is empty, and ResultLine
  // then adds no key.
  if (event.item == ItemKind::Key) key_ = event.subject;
  if (event.item != ItemKind::Value) return log_.Report(event);
  ResultEvent value = event;
  value.key = key_;
  log_.Report(value);
}

bool LogBackup(ResultLog& log, const BackupOutcome& outcome, TextView nothingDone) {
  switch (outcome.kind) {
    case BackupOutcome::Kind::NothingToSave:
      return true;
    case BackupOutcome::Kind::Written:
      log.Report({ResultKind::Backup, ItemKind::None, outcome.subject});
      return true;
    case BackupOutcome::Kind::NotWritten:
      // The two texts are joined without a separator, so nothingDone must bring its own.
      log.Report({ResultKind::BackupFailed, ItemKind::None, outcome.subject + Text(nothingDone)});
      return false;
  }
  return false;
}

bool LogResult(ResultLog& log, ItemKind item, Text name, RegistryResult result) {
  log.Report({result ? ResultKind::Deleted : ResultKind::Failed, item, std::move(name), result});
  return result.ok();
}

void LogException(ResultLog& log, const std::exception& caught) {
  log.Report({ResultKind::Exception, ItemKind::None, TextFromUtf8(caught.what())});
}

}  // namespace volmarin
