/*
 * Keeps one small text file per user and tag, whose presence alone says that the user was cleaned.
 * Find and Record both get the tag's folder from TagFolder first, which picks the machine's or the
 * caller's location by `machine_`. Find then reads the file named by the SID and takes only the
 * date from it. Record writes a temporary file and renames it into place, so neither method needs
 * the other to have run first.
 */
#include "cli/OnceRecords.h"

#include <string>

#include "cleanup/Backup.h"
#include "cleanup/ResultLog.h"
#include "cli/ConsoleWords.h"

namespace volmarin::cli {
namespace {

// A record is a few short lines; more than this is not read.
constexpr std::size_t kLongestRecord = 4096;
constexpr std::size_t kLongestDate = 64;

Text InQuotes(const Text& path) { return u"\"" + VisibleText(path) + u"\""; }

// The remainders keep each number within its two or four digits, so the date has a fixed width.
Text DateText(const LocalTime& time) {
  const std::string stamp =
      PaddedDecimal(time.year % 10000, 4) + "-" + PaddedDecimal(time.month % 100, 2) + "-" +
      PaddedDecimal(time.day % 100, 2) + " " + PaddedDecimal(time.hour % 100, 2) + ":" +
      PaddedDecimal(time.minute % 100, 2) + ":" + PaddedDecimal(time.second % 100, 2);
  return TextFromUtf8(stamp);
}

// The date of the record's "Cleaned: " line, shown on one line.
Text DateOf(const std::string& record) {
  // The newline put in front lets a first line match too, while the same words in the middle of a
  // line, say within the options, do not.
  const Text text = u"\n" + TextFromUtf8(record);
  const Text line = u"\n" + Text(CleanedDatePrefix);
  const std::size_t start = text.find(line);
  if (start == Text::npos) return u"at a time the record does not say";
  const std::size_t from = start + line.size();
  const std::size_t end = text.find_first_of(u"\r\n", from);
  const TextView date = TextView(text).substr(from, end == Text::npos ? Text::npos : end - from);
  return VisibleText(date.substr(0, kLongestDate));
}

}  // namespace

// `folder` is set only at the very end, so empty together with true can only mean that a level is
// missing.
bool OnceRecords::TagFolder(bool create, Text& folder, Text& reason) {
  folder.clear();
  Text top;
  if (machine_) {
    if (!files_.MachineDataFolder(top, reason)) {
      reason = u"the machine's ProgramData folder cannot be found: " + reason;
      return false;
    }
    // Each level made here with its access list, or taken when it is no link and ours.
    Text path = top;
    // Levels that exist go through CreateGuardedFolder even for a mere lookup, so a record is not
    // read below a folder that it refuses.
    for (const TextView level : {BackupFolderName, OnceFolderName, TextView(tag_)}) {
      path = files_.Join(path, level);
      if (!create && !files_.Exists(path)) return true;
      if (!files_.CreateGuardedFolder(path, {}, reason)) {
        reason = u"the folder " + InQuotes(path) + u": " + reason;
        return false;
      }
    }
    folder = path;
    return true;
  }
  if (!files_.DocumentsFolder(top, reason)) {
    reason = u"the Documents folder cannot be found: " + reason;
    return false;
  }
  const Text path =
      files_.Join(files_.Join(files_.Join(top, BackupFolderName), OnceFolderName), tag_);
  if (!create && !files_.Exists(path)) return true;
  if (!files_.CreateFolder(path, reason)) {
    reason = u"the folder " + InQuotes(path) + u": " + reason;
    return false;
  }
  folder = path;
  return true;
}

OnceRecords::Found OnceRecords::Find(const Text& sid, bool create) {
  Found found;
  Text folder;
  if (!TagFolder(create, folder, found.reason)) {
    found.state = Found::State::Unknown;
    return found;
  }
  if (folder.empty()) return found;
  const Text path = files_.Join(folder, sid);
  Text reason;
  const auto source = files_.OpenForReading(path, reason);
  if (!source) {
    // A file that is there but cannot be opened must not pass for a missing one, or the user would
    // count as not cleaned.
    if (files_.Exists(path)) {
      found.state = Found::State::Unknown;
      found.reason = u"the record " + InQuotes(path) + u" cannot be read: " + reason;
    }
    return found;
  }
  std::string record(kLongestRecord, '\0');
  std::size_t size = 0;
  // `got` starts at 1 only to enter the loop; a read of 0 bytes or a full buffer ends it.
  for (std::size_t got = 1; got > 0 && size < record.size(); size += got) {
    if (!source->Read(reinterpret_cast<std::uint8_t*>(record.data()) + size, record.size() - size,
                      got, reason)) {
      found.state = Found::State::Unknown;
      found.reason = u"the record " + InQuotes(path) + u" cannot be read: " + reason;
      return found;
    }
  }
  record.resize(size);
  // Even an empty file counts as recorded; DateOf then says that the time is not known.
  found.state = Found::State::Recorded;
  found.date = DateOf(record);
  return found;
}

bool OnceRecords::Record(const Text& sid, TextView options, Text& path, Text& reason) {
  Text folder;
  if (!TagFolder(/*create=*/true, folder, reason)) return false;
  Text temporary;
  const auto file = files_.CreateTemporaryFile(folder, temporary, reason);
  if (!file) {
    reason = u"no file can be written in " + InQuotes(folder) + u": " + reason;
    return false;
  }
  files_.RemoveLeftoverTemporaryFiles(folder);
  const std::string text =
      Utf8FromText(Text(CleanedDatePrefix) + DateText(files_.Now()) + u"\r\n" +
                   Text(RecordOptionsPrefix) + Text(options) + u"\r\n" + Text(RecordTagPrefix) +
                   tag_ + u"\r\n" + Text(RecordUserPrefix) + sid + u"\r\n");
  // Destroyed unclosed, the temporary file goes: no record is half written.
  if (!file->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), reason) ||
      !file->Flush(reason)) {
    return false;
  }
  // Once closed, the file is no longer removed by its destructor, so each path from here that does
  // not rename it removes it by name.
  if (!file->Close(reason)) {
    files_.RemoveFile(temporary);
    return false;
  }
  path = files_.Join(folder, sid);
  switch (files_.RenameWithoutReplacing(temporary, path, reason)) {
    case RenameResult::Renamed:
      return true;
    // The earlier record stays with its own date and options, and the call still succeeds, as the
    // user is recorded.
    case RenameResult::NameTaken:
      // Another run recorded the user meanwhile.
      files_.RemoveFile(temporary);
      return true;
    case RenameResult::SystemError:
      break;
  }
  files_.RemoveFile(temporary);
  return false;
}

}  // namespace volmarin::cli
