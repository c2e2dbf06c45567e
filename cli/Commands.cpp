/*
 * Runs preview and clean against a registry and builds the text and JSON lines that report a run.
 * Both take a snapshot of what the chosen options match: preview prints it, while clean first lets
 * RunCleanup delete, with CleanReport printing each event as it happens, and then takes the
 * snapshot to see what is left. Lines about single items go to `out`, as text or as one JSON
 * object each, and the closing counts go to `err` as text. A stream that can no longer be written
 * stops the work and leads to ExceptionLine, and EndOfRun, meant for the very end, reports the
 * loss on the other stream.
 */
#include "cli/Commands.h"

#include <chrono>
#include <string>
#include <vector>

#include "cleanup/CleanUp.h"
#include "cleanup/Backup.h"
#include "cleanup/ProductKey.h"
#include "cleanup/ProductWords.h"
#include "cleanup/Snapshot.h"

namespace volmarin::cli {
namespace {

constexpr TextView kEnd = u"\r\n";

Text Number(long number) { return TextFromUtf8(std::to_string(number)); }

// Shows the options of a Command to the clean-up code through the interface it asks. It holds a
// reference, so the Command must outlive it, and an option must be a valid index, as the array
// access does not check it.
class Choices final : public OptionStates {
 public:
  explicit Choices(const Command& command) : command_(command) {}
  bool IsChecked(int option) const override {
    return command_.options[static_cast<std::size_t>(option)];
  }

 private:
  const Command& command_;
};

TextView ItemName(ItemKind item) { return item == ItemKind::Key ? u"key" : u"value"; }

// Prints each event as it comes, each line handed to the system before the
// pass goes on, and keeps what the summary and the exit code need. Once a
// line cannot be written, the pass must stop, and nothing more is printed.
class CleanReport final : public ResultLog {
 public:
  CleanReport(const Command& command, OutputStream& out, OutputStream& err, TextView user)
      : command_(command), out_(out), err_(err), user_(user) {}

  // Losing either stream is enough, even though the pass itself writes only to `out`.
  bool MustStop() const override { return OutputLost(out_, err_); }

  void Report(const ResultEvent& event) override {
    // Events after a loss are neither printed nor counted, so the counts below hold only for a run
    // that kept its output. RunClean returns before it uses them otherwise.
    if (MustStop()) return;
    bool wasMissing = false;
    switch (event.result) {
      case ResultKind::Deleted:
        ++deleted;
        break;
      case ResultKind::Failed:
        ++failed;
        wasMissing = event.why.missing();
        // Adds 1 or 0. An item that was not there is counted in `failed` as well, so `missing` is
        // a part of `failed` and never greater.
        missing += wasMissing;
        break;
      case ResultKind::Exception:
        exception = true;
        break;
      case ResultKind::BackupFailed:
        backupFailed = true;
        break;
      case ResultKind::Busy:
        busy = true;
        break;
      // These are printed like the others, but change neither a count nor the exit code.
      case ResultKind::Backup:
      case ResultKind::Restored:
      case ResultKind::Restoring:
      case ResultKind::Waiting:
        break;
    }
    Text line;
    if (!command_.json) {
      line = ResultLine(event);
    } else if (wasMissing) {
      // EventJson would call this "failed"; the separate word lets a reader of the JSON tell an
      // item that was already gone from one that could not be deleted.
      line = ItemJson(user_, u"missing", event.item, event.subject, SettingsPath);
    } else {
      line = EventJson(user_, event, SettingsPath);
    }
    out_.Write(line + Text(kEnd));
    // A run killed at any moment has a line for everything it deleted.
    out_.Flush();
  }

  long deleted = 0;
  long failed = 0;
  long missing = 0;  // of the failed: not there to delete
  bool exception = false;
  bool backupFailed = false;
  bool busy = false;  // no turn had: nothing deleted

 private:
  const Command& command_;
  OutputStream& out_;
  // Only asked whether it is lost; nothing is written to it during the pass.
  const OutputStream& err_;
  TextView user_;
};

// Takes the form from the Command it is given, not from the run: callers that write to `err` pass
// a default Command{} to get the text even when the run prints JSON.
Text LinkLine(const Command& command, const Text& link, TextView user) {
  if (!command.json) {
    return Text(CannotReadPrefix) + VisibleText(link) + u" (" + Text(ProductKey::LinkReason) +
           u")" + Text(kEnd);
  }
  Text json = ItemJson(user, u"cannot-read", ItemKind::Key, link, {});
  // Put in just before the closing brace, so {"name":"K"} becomes {"name":"K","reason":"..."}.
  // This relies on ItemJson ending in exactly that brace.
  json.insert(json.size() - 1, u"," + JsonField(u"reason", ProductKey::LinkReason));
  return json + Text(kEnd);
}

// What the chosen options delete that is still there, or cannot be read,
// once the pass has ended.
struct LeftOver {
  std::vector<Text> there;
  std::vector<Text> unreadable;
  Text link;  // a link on the way to the product's key
};

// An option's counts in a preview's summary: "name":{"keys":N,...}.
Text OptionCounts(const CleanupOptionRow& row, long keys, long values, long cannotRead) {
  return JsonString(row.consoleName) + u":{\"keys\":" + Number(keys) + u",\"values\":" +
         Number(values) + u",\"cannotRead\":" + Number(cannotRead) + u"}";
}

// perOption must be the finished members from OptionCounts, joined by commas and without braces;
// it may be empty, which gives "options":{}.
Text PreviewSummary(TextView user, long keys, long values, long cannotRead, const Text& perOption) {
  return UserObject(user, u"\"summary\":{\"keys\":" + Number(keys) + u",\"values\":" +
                              Number(values) + u",\"cannotRead\":" + Number(cannotRead) +
                              u",\"options\":{" + perOption + u"}}");
}

Text CleanSummary(TextView user, long deleted, long failed, long missing, long stillThere,
                  long cannotRead, int exitCode) {
  return UserObject(user, u"\"summary\":{\"deleted\":" + Number(deleted) + u",\"failed\":" +
                              Number(failed) + u",\"missing\":" + Number(missing) +
                              u",\"stillThere\":" + Number(stillThere) + u",\"cannotRead\":" +
                              Number(cannotRead) + u",\"exitCode\":" + Number(exitCode) + u"}");
}

// Reads the registry afresh with the same options as the pass, so the result does not depend on
// what the pass reported. Names and types are enough, because only names are kept.
LeftOver LookAgain(Registry& registry, const Command& command) {
  const Snapshot snapshot =
      TakeSnapshot(registry, Choices(command), {ValueData::NamesAndTypes, nullptr});
  LeftOver left;
  left.link = snapshot.linkOnTheWay;
  for (const SnapshotOption& option : snapshot.options) {
    // ReportOrder yields indexes into option.keys, the same order in which preview prints them.
    for (const std::size_t index : ReportOrder(option.keys)) {
      left.there.push_back(option.keys[index].path);
    }
    for (const SnapshotValue& value : option.values) left.there.push_back(value.name);
    for (const UnreadableItem& item : option.unreadable) left.unreadable.push_back(item.name);
  }
  return left;
}

}  // namespace

// An empty reason means that the stream still works.
bool OutputLost(const OutputStream& out, const OutputStream& err) {
  return !out.WhyLost().empty() || !err.WhyLost().empty();
}

int EndOfRun(int code, OutputStream& out, OutputStream& err, bool json) {
  // Flushed before the test, since a write that was only buffered may fail no sooner than here.
  out.Flush();
  err.Flush();
  if (!OutputLost(out, err)) return code;
  // When both streams are lost, the message names standard output and is still tried on standard
  // error.
  const bool outLost = !out.WhyLost().empty();
  const Text message =
      Text(outLost ? u"standard output" : u"standard error") + u" cannot be written (" +
      VisibleText(outLost ? out.WhyLost() : err.WhyLost()) + u"); stopped before the next change";
  if (outLost) {
    err.Write(Text(ProgramPrefix) + message + u"." + Text(kEnd));
    err.Flush();
  } else {
    // Only `out` carries JSON, so the message takes that form here and stays plain text on `err`
    // above.
    out.Write((json ? u"{" + JsonField(u"result", u"output-lost") + u"," +
                          JsonField(u"message", message) + u"}"
                    : Text(ProgramPrefix) + message + u".") +
              Text(kEnd));
    out.Flush();
  }
  // The loss outranks whatever code the run had reached, since its report is incomplete.
  return ExceptionLine;
}

Text JsonString(TextView text) {
  Text json(1, u'"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // The bounds test comes before the look at the next unit, so a high surrogate at the very end
    // counts as unpaired.
    const bool paired = IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
    if (unit == u'"' || unit == u'\\') {
      json += u'\\';
      json += unit;
    } else if (paired) {
      json += unit;
      // Takes the low half along with the high one; left to the next round, it would look unpaired
      // and be escaped.
      json += text[++i];
    } else if (unit < 0x20 || unit == 0x7F || IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      json += TextFromUtf8("\\u" + FourHexDigits(unit, false));
    } else {
      json += unit;
    }
  }
  json += u'"';
  return json;
}

// Only the value is escaped; the name goes in as it is and must be a plain word without quotes or
// backslashes.
Text JsonField(TextView name, TextView value) {
  return u"\"" + Text(name) + u"\":" + JsonString(value);
}

// `fields` must hold at least one finished member, because a comma is written before it in any
// case.
Text UserObject(TextView user, const Text& fields) {
  return u"{" + JsonField(u"user", user) + u"," + fields + u"}";
}

// The key is written only for a value, to say where it lives; for a key, `name` says it all and
// valueKey is ignored. The reason is left out when it is empty.
Text ItemJson(TextView user, TextView result, ItemKind item, TextView name, TextView valueKey,
              TextView because) {
  return UserObject(
      user, JsonField(u"result", result) + u"," + JsonField(u"kind", ItemName(item)) + u"," +
                (item == ItemKind::Value ? JsonField(u"key", valueKey) + u"," : Text()) +
                JsonField(u"name", name) +
                (because.empty() ? Text() : u"," + JsonField(u"reason", because)));
}

Text EventJson(TextView user, const ResultEvent& event, TextView valueKey) {
  switch (event.result) {
    case ResultKind::Deleted:
    case ResultKind::Failed:
    case ResultKind::Restored:
      return ItemJson(user,
                      event.result == ResultKind::Deleted    ? u"deleted"
                      : event.result == ResultKind::Restored ? u"restored"
                                                             : u"failed",
                      event.item, event.subject, valueKey, event.because);
    case ResultKind::Backup:
    case ResultKind::Restoring:
      return UserObject(
          user,
          JsonField(u"result", event.result == ResultKind::Backup ? u"backup" : u"restoring") +
              u"," + JsonField(u"path", event.subject));
    case ResultKind::BackupFailed:
      return UserObject(user, JsonField(u"result", u"backup-failed") + u"," +
                                  JsonField(u"message", event.subject));
    case ResultKind::Busy:
    case ResultKind::Waiting:
      return UserObject(
          user, JsonField(u"result", event.result == ResultKind::Busy ? u"busy" : u"waiting") +
                    u"," + JsonField(u"message", event.subject));
    // Leaves the switch for the return below. As there is no default case, a compiler that warns
    // of unhandled enumerators will point here when a ResultKind is added.
    case ResultKind::Exception:
      break;
  }
  return UserObject(
      user, JsonField(u"result", u"exception") + u"," + JsonField(u"message", event.subject));
}

Text RestoreSummary(TextView user, std::size_t restored, std::size_t failed, std::size_t notAsSaved,
                    int exitCode) {
  return UserObject(user, u"\"summary\":{\"restored\":" + Number(static_cast<long>(restored)) +
                              u",\"failed\":" + Number(static_cast<long>(failed)) +
                              u",\"notAsSaved\":" + Number(static_cast<long>(notAsSaved)) +
                              u",\"exitCode\":" + TextFromUtf8(std::to_string(exitCode)) + u"}");
}

// Unlike the summaries of clean and restore, this one carries no exit code.
Text CheckSummary(TextView user, std::size_t create, std::size_t overwrite, std::size_t fail,
                  std::size_t backupValues) {
  return UserObject(user, u"\"summary\":{\"create\":" + Number(static_cast<long>(create)) +
                              u",\"overwrite\":" + Number(static_cast<long>(overwrite)) +
                              u",\"fail\":" + Number(static_cast<long>(fail)) +
                              u",\"backupValues\":" + Number(static_cast<long>(backupValues)) +
                              u"}");
}

// Gives the summary the same shape as a real run of the command, with each count at zero except
// cannotRead, which is 1 for preview and clean. A reader of the JSON so finds the same fields for
// a user about whom there is nothing to count.
Text UnreachedSummary(const Command& command, TextView user, int exitCode) {
  switch (command.kind) {
    case CommandKind::Preview: {
      Text perOption;
      for (int option = 0; option < CleanupOptionCount; ++option) {
        // Only the chosen options are listed, as in a preview that did run.
        if (!command.options[static_cast<std::size_t>(option)]) continue;
        if (!perOption.empty()) perOption += u",";
        perOption += OptionCounts(OptionRow(option), 0, 0, 0);
      }
      return PreviewSummary(user, 0, 0, 1, perOption);
    }
    case CommandKind::Restore:
      return command.check ? CheckSummary(user, 0, 0, 0, 0)
                           : RestoreSummary(user, 0, 0, 0, exitCode);
    case CommandKind::Clean:
    case CommandKind::Help:
    case CommandKind::Version:
      break;
  }
  return CleanSummary(user, 0, 0, 0, 0, 1, exitCode);
}

int MinutesEastOfUtc(const LocalTime& local, long long utcSecondsSince1601) {
  using namespace std::chrono;
  // Seconds from 1601-01-01, the system clock's start, to the local time.
  constexpr sys_days kStart = year{1601} / January / 1;
  const sys_days date = year{local.year} / local.month / local.day;
  // The seconds since 1601 have passed 13 thousand million, more than 32 bits can hold, so the sum
  // is kept in long long.
  const long long localSeconds = duration_cast<seconds>(date - kStart).count() +
                                 local.hour * 3600LL + local.minute * 60LL + local.second;
  // Every offset in use is a whole number of quarter hours; rounding to one
  // absorbs the moment between the two readings of the clock.
  const long long difference = localSeconds - utcSecondsSince1601;
  // Adds half a quarter hour in the direction of the sign, because integer division cuts towards
  // zero. A clock 5:30 ahead, read 2 seconds late, gives 19802; 20252 / 900 is 22, and 22 * 15 is
  // 330 minutes. West of UTC, -17998 becomes -18448 / 900 = -20, which is -300 minutes.
  const long long quarters = (difference + (difference < 0 ? -450 : 450)) / 900;
  return static_cast<int>(quarters * 15);
}

Text StartedLine(const LocalTime& time, int minutesEastOfUtc, TextView version) {
  // The sign is written separately, since dividing a negative offset would put a minus into both
  // parts and lose it for less than an hour. -210 gives "-" with 210 / 60 = 3 and 210 % 60 = 30,
  // so "-03:30".
  const int offset = minutesEastOfUtc < 0 ? -minutesEastOfUtc : minutesEastOfUtc;
  const std::string stamp = PaddedDecimal(time.year, 4) + "-" + PaddedDecimal(time.month, 2) + "-" +
                            PaddedDecimal(time.day, 2) + "T" + PaddedDecimal(time.hour, 2) + ":" +
                            PaddedDecimal(time.minute, 2) + ":" + PaddedDecimal(time.second, 2) +
                            (minutesEastOfUtc < 0 ? "-" : "+") +
                            PaddedDecimal(offset / 60 % 100, 2) + ":" +
                            PaddedDecimal(offset % 60, 2);
  return Text(StartedPrefix) + TextFromUtf8(stamp) + u", volmarin-cli " + Text(version);
}

int RunPreview(Registry& registry, const Command& command, OutputStream& out, OutputStream& err,
               TextView user) {
  // Names and types tell all a preview shows; the data may be large.
  const Snapshot snapshot =
      TakeSnapshot(registry, Choices(command), {ValueData::NamesAndTypes, nullptr});
  long keys = 0;
  long values = 0;
  long unreadable = 0;
  Text perOption;
  Text counts;
  // Nothing is read through a link on the way: it is named instead.
  const Text& link = snapshot.linkOnTheWay;
  if (!link.empty()) {
    out.Write(LinkLine(command, link, user));
    // The counts go to `err`, which is text in both modes, hence the default Command.
    counts += LinkLine(Command{}, link, user);
    // Counts as something that cannot be read, so a link alone makes --exit-code report 1.
    ++unreadable;
  }
  const auto name = [&](ItemKind item, const Text& subject) {
    out.Write((command.json ? ItemJson(user, u"would-delete", item, subject, SettingsPath)
                            : VisibleText(subject)) +
              Text(kEnd));
  };
  for (const SnapshotOption& option : snapshot.options) {
    // Each option names its keys first, then its values, then what could not be read.
    for (const std::size_t index : ReportOrder(option.keys)) {
      name(ItemKind::Key, option.keys[index].path);
    }
    for (const SnapshotValue& value : option.values) name(ItemKind::Value, value.name);
    for (const UnreadableItem& item : option.unreadable) {
      out.Write((command.json ? ItemJson(user, u"cannot-read", item.item, item.name, SettingsPath)
                              : Text(CannotReadPrefix) + VisibleText(item.name)) +
                Text(kEnd));
    }
    const long optionKeys = static_cast<long>(option.keys.size());
    const long optionValues = static_cast<long>(option.values.size());
    const long optionUnreadable = static_cast<long>(option.unreadable.size());
    keys += optionKeys;
    values += optionValues;
    unreadable += optionUnreadable;
    const CleanupOptionRow& row = OptionRow(option.option);
    // An option that removes a tree is summed up in keys, any other in values; the JSON counts
    // carry both.
    const bool isTree = row.RemovesTree();
    counts +=
        Text(row.itemText) + u": " +
        (isTree ? Number(optionKeys) + (optionKeys == 1 ? u" key" : u" keys")
                : Number(optionValues) + (optionValues == 1 ? u" value" : u" values")) +
        (optionUnreadable > 0 ? u", " + Number(optionUnreadable) + u" cannot be read" : Text()) +
        Text(kEnd);
    if (!perOption.empty()) perOption += u",";
    perOption += OptionCounts(row, optionKeys, optionValues, optionUnreadable);
  }
  if (command.json) {
    out.Write(PreviewSummary(user, keys, values, unreadable, perOption) + Text(kEnd));
  }
  // The lines must be out before the counts are written; if they are not, the counts are dropped
  // and the run ends as lost.
  out.Flush();
  if (OutputLost(out, err)) return ExceptionLine;
  err.Write(counts);
  const bool somethingThere = keys + values + unreadable > 0;
  // Without --exit-code the result is NothingLeft even when there is something to delete, so a
  // plain preview does not look like a failure to a script.
  return command.exitCode && somethingThere ? SomethingLeft : NothingLeft;
}

int RunClean(Registry& registry, FileSystem& files, const Command& command, OutputStream& out,
             OutputStream& err, TextView user, BackupFolder* place) {
  // Must exist before the pass and outlive it: it prints during the pass and holds the counts read
  // below.
  CleanReport report(command, out, err, user);
  const std::vector<ChangedItem> changed =
      RunCleanup(registry, files, report, Choices(command),
                 BackupChoice{command.backup, command.backupFolder, place});
  // The loss is the run's one line: what the registry holds now is not looked at.
  if (report.MustStop()) return ExceptionLine;
  // What the registry holds now decides, not what the lines said.
  const bool nothingDeleted = report.backupFailed || report.busy;
  // After a failed backup or a missed turn there is no second look, so the JSON summary shows zero
  // for stillThere and cannotRead, and the code says that nothing was deleted.
  const LeftOver left = nothingDeleted ? LeftOver{} : LookAgain(registry, command);
  const long stillThere = static_cast<long>(left.there.size());
  // A link on the way adds 1, as preview counts it.
  const long unreadable = static_cast<long>(left.unreadable.size()) + !left.link.empty();
  // The first case that applies wins: nothing deleted, then an exception, then something left or
  // changed. Failed deletions do not count by themselves; if the item is gone when looked for
  // again, the code is still NothingLeft.
  int code = NothingLeft;
  if (nothingDeleted) {
    code = BackupNotWritten;
  } else if (report.exception) {
    code = ExceptionLine;
  } else if (stillThere + unreadable > 0 || !changed.empty()) {
    code = SomethingLeft;
  }
  if (command.json) {
    // The JSON splits what the text adds up: with 3 failures of which 1 was missing, it says
    // failed 2 and missing 1.
    out.Write(CleanSummary(user, report.deleted, report.failed - report.missing, report.missing,
                           stillThere, unreadable, code) +
              Text(kEnd));
  }
  // Puts the lines of the pass ahead of the closing text on `err`, for a console that shows both
  // streams.
  out.Flush();
  if (report.backupFailed) {
    err.Write(u"Nothing was deleted: the backup could not be written." + Text(kEnd));
    return code;
  }
  if (report.busy) {
    err.Write(Text(BusyPrefix) + Text(BusyMessage) + Text(kEnd));
    return code;
  }
  // Collected in full and written with one call. The items come first, so the counts are the last
  // line.
  Text summary;
  for (const ChangedItem& item : changed) {
    summary += Text(ChangedPrefix) + VisibleText(item.name) + Text(kEnd);
  }
  for (const Text& name : left.there) {
    summary += Text(StillTherePrefix) + VisibleText(name) + Text(kEnd);
  }
  for (const Text& name : left.unreadable) {
    summary += Text(CannotReadPrefix) + VisibleText(name) + Text(kEnd);
  }
  if (!left.link.empty()) summary += LinkLine(Command{}, left.link, user);
  // Here `failed` includes the missing ones, which the bracket then names: "Deleted 5, failed 3 (1
  // was not there); 2 still there, 1 cannot be read."
  summary += u"Deleted " + Number(report.deleted) + u", failed " + Number(report.failed);
  if (report.missing > 0) {
    summary += u" (" + Number(report.missing) + (report.missing == 1 ? u" was" : u" were") +
               u" not there)";
  }
  if (stillThere > 0) summary += u"; " + Number(stillThere) + u" still there";
  if (unreadable > 0) {
    // The semicolon opens the part about what is left, so it is used here only if the count before
    // it was not written.
    summary += (stillThere > 0 ? u", " : u"; ") + Number(unreadable) + u" cannot be read";
  }
  err.Write(summary + u"." + Text(kEnd));
  return code;
}

}  // namespace volmarin::cli
