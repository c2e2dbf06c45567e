/*
 * Builds registry trees of a given shape below HKEY_CURRENT_USER and works out separately which
 * key names such a tree must have, so that .reg files can be compared with it. BuildTree and
 * TreeKeyLines follow one rule: both use ChildName and ThreeLevelFanOut and recurse alike, so a
 * change to the shape in one has to be made in the other. The reg.exe helpers go through RunReg,
 * and mismatches end in Check, which throws.
 */
#include "bench/KeyTrees.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cleanup/Backup.h"
#include "windows/UniqueHandle.h"
#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"

namespace volmarin::bench {
namespace {

// The names BuildLevels makes below `parent`, in the same order.
void AppendLevels(const std::wstring& parent, int fanOut, int levels,
                  std::vector<std::wstring>& keys) {
  for (int i = 0; i < fanOut; ++i) {
    const std::wstring child = parent + L"\\" + ChildName(i);
    keys.push_back(child);
    if (levels > 1) AppendLevels(child, fanOut, levels - 1, keys);
  }
}

}  // namespace

const char* ShapeName(Shape shape) {
  switch (shape) {
    case Shape::Flat:
      return "flat";
    case Shape::ThreeLevel:
      return "three-level";
    case Shape::DeepChain:
      return "deep chain";
  }
  return "?";
}

HKEY CreateKey(HKEY parent, const std::wstring& name) {
  HKEY key = nullptr;
  // An existing key is opened rather than refused, so the counts the builders return match the
  // registry only if the path was absent before.
  const LONG status = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr);
  Check(status == ERROR_SUCCESS,
        "cannot create key " + Narrow(name) + " (error " + std::to_string(status) + ")");
  // CheckRegFile looks for this value as the text "Value"=dword:00000001, so the two places must
  // change together.
  const DWORD data = 1;
  Check(RegSetValueExW(key, L"Value", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                       sizeof data) == ERROR_SUCCESS,
        "cannot set a value");
  return key;
}

std::wstring ChildName(int index) {
  wchar_t name[32];
  swprintf(name, 32, L"Key %05d", index);
  return name;
}

long BuildLevels(HKEY parent, int fanOut, int levels) {
  // Adds up the keys made here and in the recursion: a fan-out of 2 over 3 levels gives 2 + 4 + 8
  // = 14. A child's handle lives for one pass of the loop, so at most one per level is open.
  long count = 0;
  for (int i = 0; i < fanOut; ++i) {
    const UniqueKey child(CreateKey(parent, ChildName(i)));
    ++count;
    if (levels > 1) count += BuildLevels(child.get(), fanOut, levels - 1);
  }
  return count;
}

int ThreeLevelFanOut(long size) {
  const auto keys = [](long f) { return f + f * f + f * f * f; };
  long best = 1;
  // Past twice the size, a fan-out is further off than the size itself, so the search stops there.
  // For 1000, f = 9 gives 819 and f = 10 gives 1110, which is nearer; 13 (2379) ends the loop. A
  // tie keeps the smaller f.
  for (long f = 1; keys(f) <= 2 * size; ++f) {
    if (std::labs(keys(f) - size) < std::labs(keys(best) - size)) best = f;
  }
  return static_cast<int>(best);
}

long BuildTree(const std::wstring& path, Shape shape, long size) {
  const UniqueKey root(CreateKey(HKEY_CURRENT_USER, path));
  switch (shape) {
    case Shape::Flat:
      return 1 + BuildLevels(root.get(), static_cast<int>(size), 1);
    case Shape::ThreeLevel:
      return 1 + BuildLevels(root.get(), ThreeLevelFanOut(size), 3);
    case Shape::DeepChain: {
      // One level at a time below the last: each call stays a single step.
      UniqueKey last(CreateKey(root.get(), L"d"));
      // The new key is created before reset lets go of its parent, so the parent's handle is still
      // open when it is needed. Counting starts at 2 because the first d is made above.
      for (long level = 2; level <= size; ++level) last.reset(CreateKey(last.get(), L"d"));
      return 1 + size;
    }
  }
  return 0;
}

std::vector<std::wstring> TreeKeyLines(const std::wstring& root, Shape shape, long size) {
  std::vector<std::wstring> keys{root};
  switch (shape) {
    case Shape::Flat:
      AppendLevels(root, static_cast<int>(size), 1, keys);
      break;
    case Shape::ThreeLevel:
      AppendLevels(root, ThreeLevelFanOut(size), 3, keys);
      break;
    case Shape::DeepChain:
      for (long level = 1; level <= size; ++level) keys.push_back(keys.back() + L"\\d");
      break;
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool KeyExists(const std::wstring& path) {
  UniqueKey opened;
  // Any status other than not found counts as existing, an access error too, so false means that
  // the key is missing.
  return RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, opened.put()) !=
         ERROR_FILE_NOT_FOUND;
}

std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::size_t stop = end;
    // Drops one carriage return; stop > start keeps the look back inside the line. The text
    // a\r\n\r\nb gives a, an empty line and b, and a final line break adds no line.
    if (stop > start && text[stop - 1] == L'\r') --stop;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

void CheckDeletedLines(const std::vector<Text>& lines, long keys) {
  Check(static_cast<long>(lines.size()) == keys,
        "expected " + std::to_string(keys) + " lines, got " + std::to_string(lines.size()));
  for (const Text& line : lines) {
    Check(line.starts_with(DeletedPrefix), "unexpected line: " + Utf8FromText(line));
  }
}

std::wstring CheckPassLines(const std::vector<std::wstring>& lines, long keys) {
  const std::wstring backup(WideFromText(BackupPrefix));
  // The message is built before Check is called, whether or not the condition holds, so it needs
  // its own test for an empty list before it touches lines[0].
  Check(!lines.empty() && lines[0].starts_with(backup),
        "the first line is not the backup's: " + (lines.empty() ? "" : Narrow(lines[0])));
  Check(static_cast<long>(lines.size()) == keys + 1, "expected the backup's line and " +
                                                         std::to_string(keys) + " lines, got " +
                                                         std::to_string(lines.size()));
  const std::wstring deleted(WideFromText(DeletedPrefix));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    Check(lines[i].starts_with(deleted), "unexpected line: " + Narrow(lines[i]));
  }
  return lines[0].substr(backup.size());
}

long CheckRegFile(const std::wstring& path, const std::vector<std::wstring>& keys,
                  const char* writer) {
  const std::string who = std::string(writer) + "'s file " + Narrow(path);
  const UniqueFile file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  Check(static_cast<bool>(file), who + " cannot be opened");
  LARGE_INTEGER length{};
  Check(GetFileSizeEx(file.get(), &length) && length.QuadPart >= 2, who + " is empty");
  std::vector<unsigned char> bytes(static_cast<std::size_t>(length.QuadPart));
  DWORD read = 0;
  Check(ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
            read == bytes.size(),
        who + " cannot be read");
  Check(bytes[0] == 0xFF && bytes[1] == 0xFE, who + " has no byte order mark");
  // After the mark the bytes are UTF-16 little-endian, as wchar_t is in memory here, so a plain
  // copy will do. A file of 12 bytes gives 5 characters; an odd last byte is left out.
  std::wstring text((bytes.size() - 2) / 2, L'\0');
  std::memcpy(text.data(), bytes.data() + 2, text.size() * sizeof(wchar_t));
  const std::vector<std::wstring> lines = Lines(text);
  Check(!lines.empty() && lines[0] == L"Windows Registry Editor Version 5.00",
        who + " has no header");
  std::vector<std::wstring> found;
  long values = 0;
  for (const std::wstring& line : lines) {
    if (line.size() > 2 && line.front() == L'[' && line.back() == L']') {
      found.push_back(line.substr(1, line.size() - 2));
    } else if (line == L"\"Value\"=dword:00000001") {
      ++values;
    }
  }
  std::sort(found.begin(), found.end());
  // Both lists are sorted, so the order in which a tool wrote the keys does not count, while a
  // missing, extra or repeated key does. The caller's list must come sorted and name the root as
  // the file does.
  Check(found == keys, who + " holds " + std::to_string(found.size()) + " keys, not the " +
                           std::to_string(keys.size()) + " of the tree");
  Check(values == static_cast<long>(keys.size()),
        who + " holds " + std::to_string(values) + " of the keys' values");
  return static_cast<long>(length.QuadPart);
}

void RemoveFile(const std::wstring& path) {
  Check(DeleteFileW(path.c_str()) != 0, "cannot remove " + Narrow(path));
}

std::wstring BackupFolder() {
  WindowsFileSystem files;
  Text documents;
  Text reason;
  Check(files.DocumentsFolder(documents, reason), "no Documents folder: " + Utf8FromText(reason));
  const Text folder = files.Join(documents, BackupFolderName);
  Check(files.CreateFolder(folder, reason), "no backup folder: " + Utf8FromText(reason));
  return WideFromText(folder);
}

std::wstring ExportFile() { return BackupFolder() + L"\\reg export.reg"; }

ProcessRun RunReg(const std::wstring& arguments) {
  ProcessRun run = RunProcess(RegProgram(), arguments);
  Check(run.exitCode == 0, "reg " + Narrow(arguments) + " ended with " +
                               std::to_string(run.exitCode) + ": " + run.output);
  return run;
}

double TimeReg(const std::wstring& arguments) { return RunReg(arguments).seconds; }

ProcessRun RunRegExport(const std::wstring& file) {
  // Without /y, reg would ask before replacing a file, and RunProcess gives it NUL as input, so no
  // answer could come.
  return RunReg(L"export " + Quoted(kSitesToolPath) + L" " + Quoted(file) + L" /y");
}

double TimeRegExport(const std::wstring& file) { return RunRegExport(file).seconds; }

double TimeRegDelete() { return TimeReg(L"delete " + Quoted(kSitesToolPath) + L" /f"); }

double MeasureRegDeleteTree(const std::wstring& path, const Measure& measure, bool* removedKey) {
  // Both start as success, so measure has to run the work: otherwise KeyExists at the end is the
  // sole check left. They are judged after the measurement, which keeps the checks out of the
  // figure.
  LONG treeStatus = 0;
  LONG keyStatus = 0;
  const double seconds = measure([&] {
    treeStatus = RegDeleteTreeW(HKEY_CURRENT_USER, path.c_str());
    keyStatus = RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str());
  });
  Check(treeStatus == ERROR_SUCCESS, "RegDeleteTreeW failed: " + std::to_string(treeStatus));
  Check(keyStatus == ERROR_SUCCESS || keyStatus == ERROR_FILE_NOT_FOUND,
        "RegDeleteKeyW failed: " + std::to_string(keyStatus));
  if (removedKey) *removedKey = keyStatus == ERROR_FILE_NOT_FOUND;
  Check(!KeyExists(path), "RegDeleteTreeW left the tree");
  return seconds;
}

}  // namespace volmarin::bench
