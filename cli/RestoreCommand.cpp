#include "cli/RestoreCommand.h"

#include <string>

#include "cleanup/RestoreRun.h"

namespace volmarin::cli {
namespace {

constexpr TextView kEnd = u"\r\n";

Text Number(std::size_t number) { return TextFromUtf8(std::to_string(number)); }

// Each line handed on before the next write, as a clean-up's before the
// next deletion: the restore asks MustStop just before each write, and the
// lines held until then go out together. A key that was there and a value
// already as the file gives it change nothing, so their lines wait for the
// next change's (into a pipe every hand-over is a round trip or two).
class RestoreReport final : public ResultLog {
 public:
  RestoreReport(const Command& command, OutputStream& out, OutputStream& err, TextView user)
      : command_(command), out_(out), err_(err), user_(user) {}

  bool MustStop() const override {
    out_.Flush();
    return OutputLost(out_, err_);
  }

  void Report(const ResultEvent& event) override {
    if (OutputLost(out_, err_)) return;
    out_.Write((command_.json ? EventJson(user_, event, event.key) : ResultLine(event)) +
               Text(kEnd));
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
    } else if (outcome == RestoreOutcome::WouldFail) {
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

  std::size_t created = 0;
  std::size_t overwritten = 0;
  std::size_t failing = 0;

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
  RestoreRun run(registry, file);
  BackupRefusal refusal;
  if (!run.ReadFile(refusal)) {
    return Refuse(
        command, out, err, user, refusal.line, refusal.reason,
        u"\"" + VisibleText(command.file) + u"\" is refused, " + VisibleText(refusal.Message()));
  }
  if (command.check) {
    CheckReport report(command, out, user);
    const RestoreCheck check = run.Check(report);
    if (check.Refused()) {
      return Refuse(command, out, err, user, 0, check.refusal, VisibleText(check.refusal));
    }
    const std::size_t toSave = command.backup ? check.toSave : 0;
    if (command.json) {
      out.Write(CheckSummary(user, report.created, report.overwritten, report.failing, toSave) +
                Text(kEnd));
    }
    out.Flush();
    if (OutputLost(out, err)) return ExceptionLine;
    const Text values = Number(check.toSave) + (check.toSave == 1 ? u" value" : u" values");
    Text backup;
    if (toSave > 0) {
      backup = u"a backup of the " + values + u" it changes first";
    } else if (check.toSave > 0) {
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
  // What the registry holds afterwards decides, not what the lines said:
  // each key is read back before it is closed.
  Differences differences;
  Text where;
  if (!run.Restore(files, report, restored,
                   BackupChoice{command.backup, command.backupFolder, place}, &differences,
                   where)) {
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
