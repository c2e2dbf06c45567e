#include "cli/Commands.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cleanup/Backup.h"
#include "cleanup/Selection.h"

namespace volmarin::cli {
namespace {

constexpr TextView kEnd = u"\r\n";

Text Number(long number) { return TextFromUtf8(std::to_string(number)); }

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

Text JsonField(TextView name, TextView value) {
  return u"\"" + Text(name) + u"\":" + JsonString(value);
}

// Whether the key or value a "Failed: " line names is there now. A key is
// reached one name at a time from the root, never by a long path; what
// cannot be looked at counts as there.
bool StillExists(Registry& registry, const ResultEvent& event) {
  if (event.item == ItemKind::Key) {
    std::unique_ptr<RegistryObject> key;
    for (std::size_t start = 0;;) {
      const std::size_t end = event.subject.find(u'\\', start);
      const Text name = event.subject.substr(start, end == Text::npos ? Text::npos : end - start);
      auto next = registry.CreateRegistryObject(KeyRights{});
      if (!(key ? next->OpenExistingSubkey(*key, name) : next->OpenExistingKey(name))) {
        return false;
      }
      key = std::move(next);
      if (end == Text::npos) return true;
      start = end + 1;
    }
  }
  const Text settings(SettingsPath);
  const auto reader = registry.CreateRegistryObject(KeyRights::Read);
  if (!reader->OpenExistingKey(settings)) {
    return registry.CreateRegistryObject(KeyRights{})->OpenExistingKey(settings);
  }
  NamedValue value;
  return reader->ReadValue(event.subject, value);
}

// Prints each event as it comes, and keeps what the summary and the exit
// code need.
class CleanReport final : public ResultLog {
 public:
  CleanReport(const Command& command, OutputStream& out) : command_(command), out_(out) {}

  void Report(const ResultEvent& event) override {
    out_.Write((command_.json ? EventJson(event) : ResultLine(event)) + Text(kEnd));
    switch (event.result) {
      case ResultKind::Deleted:
        ++deleted;
        break;
      case ResultKind::Failed:
        failed.push_back(event);
        break;
      case ResultKind::Exception:
        exception = true;
        break;
      case ResultKind::BackupFailed:
        backupFailed = true;
        break;
      case ResultKind::Backup:
      case ResultKind::Restored:
        break;
    }
  }

  long deleted = 0;
  std::vector<ResultEvent> failed;
  bool exception = false;
  bool backupFailed = false;

 private:
  const Command& command_;
  OutputStream& out_;
};

}  // namespace

Text JsonString(TextView text) {
  Text json(1, u'"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    const bool paired = IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
    if (unit == u'"' || unit == u'\\') {
      json += u'\\';
      json += unit;
    } else if (paired) {
      json += unit;
      json += text[++i];
    } else if (unit < 0x20 || unit == 0x7F || IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
      json += TextFromUtf8(escape);
    } else {
      json += unit;
    }
  }
  json += u'"';
  return json;
}

Text EventJson(const ResultEvent& event) {
  switch (event.result) {
    case ResultKind::Deleted:
    case ResultKind::Failed:
    case ResultKind::Restored:
      return u"{" +
             JsonField(u"result", event.result == ResultKind::Deleted    ? u"deleted"
                                  : event.result == ResultKind::Restored ? u"restored"
                                                                         : u"failed") +
             u"," + JsonField(u"kind", ItemName(event.item)) + u"," +
             JsonField(u"name", event.subject) + u"}";
    case ResultKind::Backup:
      return u"{" + JsonField(u"result", u"backup") + u"," + JsonField(u"path", event.subject) +
             u"}";
    case ResultKind::BackupFailed:
      return u"{" + JsonField(u"result", u"backup-failed") + u"," +
             JsonField(u"message", event.subject) + u"}";
    case ResultKind::Exception:
      break;
  }
  return u"{" + JsonField(u"result", u"exception") + u"," + JsonField(u"message", event.subject) +
         u"}";
}

int RunPreview(Registry& registry, const Command& command, OutputStream& out, OutputStream& err) {
  const Selection selection = ReadSelection(registry, Choices(command));
  long keys = 0;
  long values = 0;
  Text perOption;
  Text counts;
  const auto name = [&](ItemKind item, const Text& subject) {
    out.Write((command.json ? u"{" + JsonField(u"result", u"would-delete") + u"," +
                                  JsonField(u"kind", ItemName(item)) + u"," +
                                  JsonField(u"name", subject) + u"}"
                            : VisibleText(subject)) +
              Text(kEnd));
  };
  for (const SelectedOption& option : selection.options) {
    for (const std::size_t index : ReportOrder(option.keys)) {
      name(ItemKind::Key, option.keys[index].path);
    }
    for (const SelectedValue& value : option.values) name(ItemKind::Value, value.name);
    const long optionKeys = static_cast<long>(option.keys.size());
    const long optionValues = static_cast<long>(option.values.size());
    keys += optionKeys;
    values += optionValues;
    const bool isTree = !TreeName(option.option).empty();
    counts += Text(CleanupOptionTexts[static_cast<std::size_t>(option.option)]) + u": " +
              (isTree ? Number(optionKeys) + (optionKeys == 1 ? u" key" : u" keys")
                      : Number(optionValues) + (optionValues == 1 ? u" value" : u" values")) +
              Text(kEnd);
    if (!perOption.empty()) perOption += u",";
    perOption += JsonString(OptionNames[static_cast<std::size_t>(option.option)]) + u":{\"keys\":" +
                 Number(optionKeys) + u",\"values\":" + Number(optionValues) + u"}";
  }
  if (command.json) {
    out.Write(u"{\"summary\":{\"keys\":" + Number(keys) + u",\"values\":" + Number(values) +
              u",\"options\":{" + perOption + u"}}}" + Text(kEnd));
  }
  out.Flush();
  err.Write(counts);
  const UnreadableItem* firstUnreadable = selection.FirstUnreadable();
  const bool unreadable = firstUnreadable != nullptr;
  if (unreadable) {
    err.Write(u"\"" + VisibleText(firstUnreadable->name) +
              u"\" cannot be read: what it holds is not named, and clean would not save a "
              u"backup of it." +
              Text(kEnd));
  }
  const bool somethingThere = keys + values > 0 || unreadable;
  return command.exitCode && somethingThere ? SomethingLeft : NothingLeft;
}

int RunClean(Registry& registry, FileSystem& files, const Command& command, OutputStream& out,
             OutputStream& err) {
  CleanReport report(command, out);
  RunCleanup(registry, files, report, Choices(command),
             BackupChoice{command.backup, command.backupFolder});
  long stillThere = 0;
  for (const ResultEvent& event : report.failed) stillThere += StillExists(registry, event);
  int code = NothingLeft;
  if (report.backupFailed) {
    code = BackupNotWritten;
  } else if (report.exception) {
    code = ExceptionLine;
  } else if (stillThere > 0) {
    code = SomethingLeft;
  }
  const long failed = static_cast<long>(report.failed.size());
  if (command.json) {
    out.Write(u"{\"summary\":{\"deleted\":" + Number(report.deleted) + u",\"failed\":" +
              Number(failed) + u",\"stillThere\":" + Number(stillThere) + u",\"exitCode\":" +
              Number(code) + u"}}" + Text(kEnd));
  }
  out.Flush();
  if (report.backupFailed) {
    err.Write(u"Nothing was deleted: the backup could not be written." + Text(kEnd));
  } else {
    err.Write(u"Deleted " + Number(report.deleted) + u", failed " + Number(failed) +
              (failed > 0 ? u" (" + Number(stillThere) + u" still there)" : Text()) + u"." +
              Text(kEnd));
  }
  return code;
}

}  // namespace volmarin::cli
