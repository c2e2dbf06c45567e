// A clean-up through the real main window saves a backup; the registry's own
// importer then puts back every saved key and value exactly. Runs in this
// test's throwaway prefix, whose Documents folder lies inside it.
#include <gtest/gtest.h>

#include <cwchar>
#include <fstream>
#include <iterator>

#include "cleanup/RegFile.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/TestStore.h"
#include "tests/support/BackupFolder.h"
#include "tests/support/InProcessMainWindow.h"
#include "tests/support/ProgramUnderTest.h"

#include <shlobj.h>

namespace volmarin::testing {
namespace {

const Text kVendor = u"Software\\Kavrent Apps";
const Text kOtherProduct = u"Software\\Kavrent Apps\\Other product";
const Text kNul(1, u'\0');

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> bytes;
  for (const int value : values) bytes.push_back(static_cast<std::uint8_t>(value));
  return bytes;
}

struct Uncarried {
  std::size_t leftOut = 0;    // keys and values the format cannot carry
  std::size_t zeroAdded = 0;  // text that comes back with a 0 character added
};

// The product's settings at their most awkward. In the restorable form only
// what a restore brings back is there, as it comes back: text that does not
// end in a 0 character with one added, nothing the format cannot carry, and
// the values the pass spares with what they were changed to afterwards.
void SeedAwkwardSettings(TestStore& store, bool restorable, Uncarried* uncarried = nullptr) {
  Uncarried counts;
  const Text settings(SettingsPath);
  const Text keyNames[] = {u"] [x",        u"\"q\"=;",    u"\tTab",
                           u" blanks ",    u"lone\xD800", u"\u8A2D\u5B9A\U0001F600",
                           Text(255, u'k')};
  const Text valueNames[] = {
      u"",       u"\"",           u"\\",         u"ends\\",        u"a=b",    u"[",
      u"]",      u"line\nx",      u"cr\rx",      u"tab\tx",        u" both ", u"@",
      u"\xDC00", u"\u4E2D\u6587", u"\U0001F600", Text(16383, u'v')};
  struct Data {
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> restored;  // where a restore differs
  };
  std::vector<Data> data = {
      {1, StringValue(u"plain \"text\" \\ \u4E2D").data, {}},
      {1, {}, {}},
      {1, Bytes({'a', 0, 'b', 0}), Bytes({'a', 0, 'b', 0, 0, 0})},  // unterminated
      {1, Bytes({'a', 0, 'b'}), Bytes({'a', 0, 0, 0, 0})},          // odd size
      {1, Bytes({0, 0, 'b'}), {}},                                  // odd, ends in a 0 unit
      {1, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0}), {}},                 // a NUL inside
      {1, Bytes({0x00, 0xD8, 0, 0}), {}},                           // a lone surrogate
      {2, StringValue(u"%SystemRoot%").data, {}},
      {7, Bytes({'a', 0, 0, 0, 'b', 0, 0, 0, 0, 0}), {}},
      {0, {}, {}},
      {3, std::vector<std::uint8_t>(1 << 20, 0xA5), {}},
      {4, Bytes({1, 2, 3, 4}), {}},
      {4, Bytes({1, 2}), {}},
      {4, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), {}},
      {5, Bytes({1, 2, 3, 4}), {}},
      {6, StringValue(u"\\Registry\\Nowhere").data, {}},
      {8, Bytes({9}), {}},
      {9, {}, {}},
      {10, Bytes({1, 2, 3}), {}},
      {11, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), {}},
      {0x12345678, Bytes({0xFF}), {}},
      {0xFFFFFFFF, Bytes({1}), {}},
  };
  const auto set = [&](const Text& key, const Text& name, const Data& value) {
    const auto& bytes = restorable && !value.restored.empty() ? value.restored : value.bytes;
    // String data of an odd size, or without a 0 unit at its end.
    const std::size_t size = value.bytes.size();
    const bool isString = value.type == 1 || value.type == 2 || value.type == 7;
    counts.zeroAdded += isString && size > 1 &&
                        (size % 2 != 0 || value.bytes[size - 1] != 0 || value.bytes[size - 2] != 0);
    ASSERT_TRUE(store.SetValue(key, name, {value.type, bytes})) << EscapedText(name);
  };

  // One tree stored in a casing of its own, which a restore must keep.
  for (const TextView tree : {u"Bars", u"State", u"sITES"}) {
    const Text top = Base(tree);
    ASSERT_TRUE(store.CreateKey(top));
    for (std::size_t i = 0; i < std::size(keyNames); ++i) {
      const Text key = top + u'\\' + keyNames[i] + u"\\inner";
      ASSERT_TRUE(store.CreateKey(key)) << EscapedText(key);
      set(key, valueNames[i], data[i]);
    }
    for (std::size_t i = 0; i < data.size(); ++i) {
      set(top, u"v" + TextFromUtf8(std::to_string(i)), data[i]);
    }
    for (std::size_t i = 0; i < std::size(valueNames); ++i) {
      set(top, valueNames[i], data[i % data.size()]);
    }
    if (!restorable) {
      // What the format cannot carry.
      ASSERT_TRUE(store.CreateKey(top + u"\\line\r\nbreak\\below"));
      ASSERT_TRUE(store.CreateKey(top + u"\\nul" + kNul + u"name"));
      set(top, u"nul" + kNul, data[0]);
      set(top, u"one byte", {1, Bytes({'a'}), {}});
      ASSERT_TRUE(store.CreateLink(top + u"\\link", kOtherProduct));
      // Names of dots alone, which a key's line would show as steps.
      ASSERT_TRUE(store.CreateKey(top + u"\\."));
      ASSERT_TRUE(store.CreateKey(top + u"\\..\\below"));
      counts.leftOut += 9;  // the keys below the line break and the dots as well
    }
  }
  ASSERT_TRUE(store.CreateKey(settings));
  for (std::size_t i = 0; i < std::size(valueNames); ++i) {
    if (valueNames[i].starts_with(u"User") || valueNames[i].starts_with(u"MainLogDir")) continue;
    set(settings, valueNames[i], data[(i + 3) % data.size()]);
  }
  set(settings, u"MainLogDir", data[0]);
  set(settings, u"UserP", data[2]);
  set(settings, u"UserN", data[11]);
  // Spared by every option, and changed after the pass in the restorable form.
  for (const Text& key : {settings, Base(u"")}) {
    const Text name = key == settings ? u"Username" : u"Version";
    const TextView text = restorable ? u"after" : u"before";
    ASSERT_TRUE(store.SetValue(key, name, StringValue(text)));
  }
  ASSERT_TRUE(store.CreateKey(kOtherProduct + u"\\Child"));
  ASSERT_TRUE(store.SetValue(kOtherProduct, u"Width", DwordValue(3)));
  if (uncarried) *uncarried = counts;
}

DWORD ExitCodeOf(std::wstring commandLine) {
  // Its lines are not this test's output.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE nothing = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = nothing;
  startup.hStdError = nothing;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  CloseHandle(nothing);
  if (!started) return 0xFFFFFFFF;
  WaitForSingleObject(process.hProcess, 120000);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code;
}

std::wstring RunAndWait(const std::wstring& commandLine) {
  const DWORD code = ExitCodeOf(commandLine);
  return code == 0 ? L"" : L"exit code " + std::to_wstring(code) + L": " + commandLine;
}

// reg.exe lives in the system folder, regedit.exe in the Windows folder.
std::wstring SystemProgram(const std::wstring& name) {
  wchar_t folder[MAX_PATH];
  if (name == L"regedit.exe") {
    GetWindowsDirectoryW(folder, MAX_PATH);
  } else {
    GetSystemDirectoryW(folder, MAX_PATH);
  }
  return std::wstring(folder) + L"\\" + name;
}

// The file's text after its byte order mark.
Text FileText(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
  return bytes.size() < 2 ? Text() : TextFromUtf16LeBytes(bytes.data() + 2, bytes.size() - 2);
}

// The first line where two dumps part, for a readable failure.
std::string FirstDifference(const std::string& actual, const std::string& expected) {
  std::size_t start = 0;
  while (true) {
    const std::size_t a = actual.find('\n', start);
    const std::size_t e = expected.find('\n', start);
    const std::string actualLine = actual.substr(start, a - start).substr(0, 300);
    const std::string expectedLine = expected.substr(start, e - start).substr(0, 300);
    if (actualLine != expectedLine || a != e) {
      return "restored: " + actualLine + "\nexpected: " + expectedLine;
    }
    if (a == std::string::npos) return "identical";
    start = a + 1;
  }
}

std::size_t Occurrences(const Text& text, TextView part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != Text::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A clean-up with all six options through the real window; the backup's
// path from its first line, or nothing when there is none.
std::wstring CleanUpEverything(std::wstring* log = nullptr) {
  const std::wstring lines = InProcessMainWindow().CleanUp(
      {ToolbarSetup, Preferences, WindowState, SitesSetup, SitesFolder, UserData});
  if (log) *log = lines;
  const std::wstring prefix = L"Backup: ";
  if (!lines.starts_with(prefix)) return {};
  return lines.substr(prefix.size(), lines.find(L"\r\n") - prefix.size());
}

class BackupRoundTrip : public ::testing::TestWithParam<const wchar_t*> {
 protected:
  void SetUp() override { store_->DeleteTree(kVendor); }
  void TearDown() override { store_->DeleteTree(kVendor); }
  std::unique_ptr<TestStore> store_ = MakeTestStore("windows");
};

TEST_P(BackupRoundTrip, TheRegistrysOwnImporterPutsBackEverySavedKeyAndValueExactly) {
  SeedAwkwardSettings(*store_, true);
  if (HasFatalFailure()) return;
  const std::string expected = store_->Dump(kVendor);
  store_->DeleteTree(kVendor);
  Uncarried uncarried;
  SeedAwkwardSettings(*store_, false, &uncarried);
  if (HasFatalFailure()) return;
  const std::string otherProduct = store_->Dump(kOtherProduct);

  std::wstring log;
  const std::wstring path = CleanUpEverything(&log);
  ASSERT_FALSE(path.empty()) << "no backup line";
  EXPECT_TRUE(path.starts_with(NewBackupPathStart())) << std::string(path.begin(), path.end());
  EXPECT_TRUE(path.ends_with(L".reg"));
  EXPECT_EQ(log.find(L"Failed: "), std::wstring::npos) << "every option deleted everything";
  EXPECT_EQ(store_->Dump(kOtherProduct), otherProduct) << "the link was followed";
  for (const TextView tree : {u"Bars", u"State", u"Sites"})
    EXPECT_FALSE(store_->KeyExists(Base(tree)));

  // What the format cannot carry is named in the file, tree by tree.
  const Text text = FileText(path);
  EXPECT_EQ(Occurrences(text, u"\r\n; Not restored by reg import"), uncarried.leftOut);
  EXPECT_EQ(Occurrences(text, u"\r\n; Restored by reg import with one 0 character added: ") +
                Occurrences(text, u"\r\n; Not restored as it was by reg import"),
            uncarried.zeroAdded);

  // Values the pass spared change afterwards; a restore must not undo that.
  ASSERT_TRUE(store_->SetValue(Text(SettingsPath), u"Username", StringValue(u"after")));
  ASSERT_TRUE(store_->SetValue(Base(u""), u"Version", StringValue(u"after")));
  const std::wstring program = SystemProgram(GetParam());
  const std::wstring restore = GetParam() == std::wstring(L"reg.exe")
                                   ? L"\"" + program + L"\" import \"" + path + L"\""
                                   : L"\"" + program + L"\" /s \"" + path + L"\"";
  EXPECT_EQ(RunAndWait(restore), L"");
  const std::string restored = store_->Dump(kVendor);
  EXPECT_TRUE(restored == expected) << FirstDifference(restored, expected);
}

// What no text line carries, at its worst: a chain of 150 keys of 255
// characters, deeper than any path the registry takes in one call.
void SeedDeepChain(TestStore& store) {
  Text chain = Base(u"sITES") + u"\\chain";
  for (int level = 0; level < 150; ++level) chain += u'\\' + Text(255, u'a' + level % 26);
  ASSERT_TRUE(store.CreateKey(chain));
  ASSERT_TRUE(store.SetValue(chain, u"deepest", {1, Bytes({'o', 0, 'd'})}));
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

std::wstring Volmarin(const std::wstring& arguments) {
  return Quoted(ProgramUnderTest()) + L" " + arguments;
}

class VolmarinsRestore : public BackupRoundTrip {
 protected:
  // Everything awkward, cleaned with all six options; the backup's path.
  std::wstring SeedAndCleanUp() {
    SeedAwkwardSettings(*store_, false);
    SeedDeepChain(*store_);
    if (HasFatalFailure()) return {};
    before_ = store_->Dump(kVendor);
    const std::wstring path = CleanUpEverything();
    EXPECT_FALSE(path.empty()) << "no backup line";
    EXPECT_FALSE(store_->KeyExists(Base(u"Sites")));
    return path;
  }
  std::string before_;
};

TEST_F(VolmarinsRestore, PutsBackEveryKeyAndValueByteForByteAndNothingElse) {
  const std::wstring path = SeedAndCleanUp();
  if (HasFatalFailure()) return;
  const std::string cleaned = store_->Dump(kVendor);
  EXPECT_EQ(ExitCodeOf(Volmarin(L"restore --check " + Quoted(path))), 0u);
  EXPECT_EQ(store_->Dump(kVendor), cleaned) << "--check changes nothing";
  EXPECT_EQ(ExitCodeOf(Volmarin(L"restore " + Quoted(path))), 0u);
  const std::string restored = store_->Dump(kVendor);
  EXPECT_TRUE(restored == before_) << FirstDifference(restored, before_);
  // Again over what is there: values overwritten with themselves.
  EXPECT_EQ(ExitCodeOf(Volmarin(L"restore " + Quoted(path) + L" --json")), 0u);
  EXPECT_TRUE(store_->Dump(kVendor) == before_);
}

TEST_F(VolmarinsRestore, RefusesAFileThatIsNotAWholeBackupAndWritesNothing) {
  const std::wstring path = SeedAndCleanUp();
  if (HasFatalFailure()) return;
  std::ifstream in(path.c_str(), std::ios::binary);
  const std::string whole{std::istreambuf_iterator<char>(in), {}};
  in.close();
  const auto utf16 = [](const std::u16string& text) {
    const auto bytes = RegFileBytes(text);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::u16string head = u"Windows Registry Editor Version 5.00\r\n\r\n";
  const std::u16string end = u";@volmarin end 1 1\r\n";
  const struct {
    const wchar_t* name;
    std::string bytes;
  } files[] = {
      {L"machine", utf16(head +
                         u"[HKEY_LOCAL_MACHINE\\Software\\Kavrent Apps\\Ombrelith\\Sites]\r\n"
                         u"\"v\"=dword:00000001\r\n" +
                         end)},
      {L"outside", utf16(head +
                         u"[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Other product]\r\n"
                         u"\"v\"=dword:00000001\r\n" +
                         end)},
      {L"bad line", utf16(head +
                          u"[HKEY_CURRENT_USER\\Software\\Kavrent Apps\\Ombrelith\\Sites]\r\n"
                          u"\"v\"=dword:1\r\n" +
                          end)},
      {L"cut short", whole.substr(0, whole.size() / 2 & ~std::size_t{1})},
      {L"wrong encoding", whole.substr(2)},
  };
  const std::string cleaned = store_->Dump(kVendor);
  for (const auto& file : files) {
    SCOPED_TRACE(std::string(file.name, file.name + std::wcslen(file.name)));
    const std::wstring refused = path + L"." + file.name + L".reg";
    std::ofstream(refused.c_str(), std::ios::binary) << file.bytes;
    EXPECT_EQ(ExitCodeOf(Volmarin(L"restore " + Quoted(refused))), 5u);
    EXPECT_TRUE(store_->Dump(kVendor) == cleaned);
    DeleteFileW(refused.c_str());
  }
  HKEY machine = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Kavrent Apps", 0, KEY_READ, &machine),
            ERROR_SUCCESS);
}

// A "Settings" that is a link holds no settings: nothing of it goes, nothing
// of it is saved, and the restore leaves it a link to where it led.
TEST_F(VolmarinsRestore, LeavesASettingsThatIsALinkAsItWas) {
  ASSERT_TRUE(store_->CreateKey(Base(u"Sites\\a")));
  ASSERT_TRUE(store_->SetValue(Base(u"Sites\\a"), u"v", {1, Bytes({'x'})}));
  ASSERT_TRUE(store_->CreateKey(kOtherProduct));
  ASSERT_TRUE(store_->SetValue(kOtherProduct, u"UserP", StringValue(u"theirs")));
  ASSERT_TRUE(store_->CreateLink(Text(SettingsPath), kOtherProduct));
  const std::string before = store_->Dump(kVendor);
  const std::wstring path = CleanUpEverything();
  ASSERT_FALSE(path.empty()) << "no backup line";
  EXPECT_EQ(ExitCodeOf(Volmarin(L"restore " + Quoted(path))), 0u);
  const std::string restored = store_->Dump(kVendor);
  EXPECT_TRUE(restored == before) << FirstDifference(restored, before);
}

INSTANTIATE_TEST_SUITE_P(Importers, BackupRoundTrip, ::testing::Values(L"reg.exe", L"regedit.exe"),
                         [](const auto& info) {
                           return std::wstring(info.param) == L"reg.exe" ? std::string("Reg")
                                                                         : std::string("Regedit");
                         });

}  // namespace
}  // namespace volmarin::testing
