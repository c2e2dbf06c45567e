#include "cli/RestoreCommand.h"

#include <string>

#include "cleanup/Backup.h"
#include "cleanup/RegFileReader.h"
#include "cleanup/Restore.h"

namespace volmarin::cli {
namespace {

constexpr TextView kEnd = u"\r\n";

Text Number(std::size_t number) { return TextFromUtf8(std::to_string(number)); }

// Each line handed on before the next write, as a clean-up's before the
// next deletion.
class RestoreReport final : public ResultLog {
 public:
  RestoreReport(const Command& command, OutputStream& out, OutputStream& err, TextView user)
      : command_(command), out_(out), err_(err), user_(user) {}

  bool MustStop() const override { return OutputLost(out_, err_); }

  void Report(const ResultEvent& event) override {
    if (MustStop()) return;
    out_.Write((command_.json ? EventJson(user_, event, event.key) : ResultLine(event)) +
               Text(kEnd));
    out_.Flush();
    restored += event.result == ResultKind::Restored;
    failed += event.result == ResultKind::Failed;
    exception = exception || event.result == ResultKind::Exception;
    backupFailed = backupFailed || event.result == ResultKind::BackupFailed;
  }

  std::size_t restored = 0;
  std::size_t failed = 0;
  bool exception = false;
  bool backupFailed = false;

 private:
  const Command& command_;
  OutputStream& out_;
  const OutputStream& err_;
  TextView user_;
};

class CheckReport final : public RestorePreview {
 public:
  CheckReport(const Command& command, OutputStream& out, TextView user)
      : command_(command), out_(out), user_(user) {}

  void Item(ItemKind item, const Text& name, RestoreOutcome outcome, const Text& because) override {
    TextView result = u"would-create";
    TextView line = WouldCreatePrefix;
    if (item == ItemKind::Key) key_ = name;
    if (outcome == RestoreOutcome::Overwrite) {
      ++overwritten;
      result = u"would-overwrite";
      line = WouldOverwritePrefix;
    } else if (outcome == RestoreOutcome::Fail) {
      ++failing;
      result = u"would-fail";
      line = WouldFailPrefix;
    } else {
      ++created;
    }
    if (command_.json) {
      out_.Write(ItemJson(user_, result, item, name, key_, because) + Text(kEnd));
    } else {
      out_.Write(Text(line) + VisibleText(name) + (item == ItemKind::Value ? InKey(key_) : Text()) +
                 Because(because) + Text(kEnd));
    }
  }

  void Differs(const NamedValue&) override { ++toSave; }
  // A link led elsewhere or a key left in another casing is saved too.
  void KeyNow(const Text&, bool differs, bool, const Text&) override { toSave += differs; }

  std::size_t created = 0;
  std::size_t overwritten = 0;
  std::size_t failing = 0;
  std::size_t toSave = 0;  // of the overwritten: with another type or other data

 private:
  const Command& command_;
  OutputStream& out_;
  TextView user_;
  Text key_;
};

// What is not as the file says after a restore, named on standard error.
class Differences final : public RestoreDifferences {
 public:
  void NotAsSaved(ItemKind item, const Text& name) override {
    (void)item;
    lines += Text(NotAsSavedPrefix) + VisibleText(name) + Text(kEnd);
    ++count;
  }

  Text lines;
  std::size_t count = 0;
};

// Nothing was written: the file (at `line`, from 1), or where it would be
// written (no line), is refused.
int Refuse(const Command& command, OutputStream& out, OutputStream& err, TextView user,
           std::size_t line, const Text& reason, const Text& message) {
  if (command.json) {
    out.Write(UserObject(user, JsonField(u"result", u"refused") +
                                   (line > 0 ? u",\"line\":" + Number(line) : Text()) + u"," +
                                   JsonField(u"message", reason)) +
              Text(kEnd));
  }
  out.Flush();
  err.Write(Text(NothingRestoredPrefix) + message + u"." + Text(kEnd));
  return FileRefused;
}

}  // namespace

int RunRestore(Registry& registry, FileSystem& files, const std::vector<std::uint8_t>& file,
               const Command& command, OutputStream& out, OutputStream& err, TextView user) {
  BytesSource source(file.data(), file.size());
  return RunRestore(registry, files, source, command, out, err, user);
}

int RunRestore(Registry& registry, FileSystem& files, BackupSource& file, const Command& command,
               OutputStream& out, OutputStream& err, TextView user, BackupFolder* place) {
  const Text hive = registry.RootName();
  BackupCounts counts;
  BackupRefusal refusal;
  // Checked whole before anything is written; then read again for each walk.
  if (!ReadBackup(file, registry.Names(), hive, nullptr, counts, refusal)) {
    return Refuse(
        command, out, err, user, refusal.line, refusal.reason,
        u"\"" + VisibleText(command.file) + u"\" is refused, " + VisibleText(refusal.Message()));
  }
  const BackupFeed contents = FeedOf(file, registry.Names(), hive);
  Text where;
  if (command.check) {
    CheckReport report(command, out, user);
    if (!CheckBackup(registry, contents, report, where)) {
      return Refuse(command, out, err, user, 0, where, VisibleText(where));
    }
    const std::size_t toSave = command.backup ? report.toSave : 0;
    if (command.json) {
      out.Write(CheckSummary(user, report.created, report.overwritten, report.failing, toSave) +
                Text(kEnd));
    }
    out.Flush();
    if (OutputLost(out, err)) return ExceptionLine;
    const Text values = Number(report.toSave) + (report.toSave == 1 ? u" value" : u" values");
    Text backup;
    if (toSave > 0) {
      backup = u"a backup of the " + values + u" it changes first";
    } else if (report.toSave > 0) {
      backup = u"no backup of the " + values + u" it changes (--no-backup)";
    } else {
      backup = u"no backup, as no value it overwrites differs";
    }
    err.Write(u"Would create " + Number(report.created) + u", overwrite " +
              Number(report.overwritten) +
              (report.failing > 0 ? u", fail " + Number(report.failing) : Text()) + u", with " +
              backup + u"; nothing was changed." + Text(kEnd));
    return NothingLeft;
  }
  RestoreReport report(command, out, err, user);
  // The file by its full path, as the backup's line names its own.
  Text restored;
  Text why;
  if (!files.FullPath(command.file, restored, why)) restored = command.file;
  RestoreLog lines(report, restored);
  // What the registry holds afterwards decides, not what the lines said:
  // each key is read back before it is closed.
  Differences differences;
  if (!RestoreAfterBackup(registry, files, lines, contents,
                          BackupChoice{command.backup, command.backupFolder, place}, where,
                          &differences)) {
    return Refuse(command, out, err, user, 0, where, VisibleText(where));
  }
  // The loss is the run's one line: nothing is read back.
  if (report.MustStop()) return ExceptionLine;
  if (report.backupFailed) {
    if (command.json) out.Write(RestoreSummary(user, 0, 0, 0, BackupNotWritten) + Text(kEnd));
    out.Flush();
    err.Write(
        u"Nothing was written: the backup of what the restore overwrites could not be "
        u"written." +
        Text(kEnd));
    return BackupNotWritten;
  }
  if (report.exception) {  // the restore ended: nothing stands read back
    differences.lines.clear();
    differences.count = 0;
  }
  const bool asSaved = !report.exception && differences.count == 0;
  const int code = report.exception ? ExceptionLine : !asSaved ? SomethingLeft : NothingLeft;
  if (command.json) {
    out.Write(RestoreSummary(user, report.restored, report.failed, differences.count, code) +
              Text(kEnd));
  }
  out.Flush();
  err.Write(
      differences.lines + u"Restored " + Number(report.restored) + u", failed " +
      Number(report.failed) +
      (differences.count > 0 ? u"; " + Number(differences.count) + u" not as saved" : Text()) +
      u"." + Text(kEnd));
  return code;
}

}  // namespace volmarin::cli
