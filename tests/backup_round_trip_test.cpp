// A clean-up through the real main window saves a backup; the registry's own
// importer then puts back every saved key and value exactly. Runs in this
// test's throwaway prefix, whose Documents folder lies inside it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/SettingsTree.h"
#include "tests/support/TestStore.h"
#include "tests/support/BackupFolder.h"
#include "tests/support/InProcessMainWindow.h"
#include "windows/WindowsRegistry.h"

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
    counts.zeroAdded += !value.restored.empty();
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
      counts.leftOut += 5;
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

std::wstring RunAndWait(std::wstring commandLine) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return L"cannot start: " + commandLine;
  }
  WaitForSingleObject(process.hProcess, 120000);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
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

  const std::wstring log = InProcessMainWindow().CleanUp(
      {ToolbarSetup, Preferences, WindowState, SitesSetup, SitesFolder, UserData});
  const std::wstring prefix = L"Backup: ";
  ASSERT_TRUE(log.starts_with(prefix)) << "no backup line";
  const std::wstring path = log.substr(prefix.size(), log.find(L"\r\n") - prefix.size());
  EXPECT_TRUE(path.starts_with(NewBackupPathStart())) << std::string(path.begin(), path.end());
  EXPECT_TRUE(path.ends_with(L".reg"));
  EXPECT_EQ(log.find(L"Failed: "), std::wstring::npos) << "every option deleted everything";
  EXPECT_EQ(store_->Dump(kOtherProduct), otherProduct) << "the link was followed";
  for (const TextView tree : {u"Bars", u"State", u"Sites"})
    EXPECT_FALSE(store_->KeyExists(Base(tree)));

  // What the format cannot carry is named in the file, tree by tree.
  const Text text = FileText(path);
  EXPECT_EQ(Occurrences(text, u"\r\n; Not in this file: "), uncarried.leftOut);
  EXPECT_EQ(Occurrences(text, u"\r\n; Restores with one 0 character added: ") +
                Occurrences(text, u"\r\n; Restores with its odd last byte as 0 "),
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

INSTANTIATE_TEST_SUITE_P(Importers, BackupRoundTrip, ::testing::Values(L"reg.exe", L"regedit.exe"),
                         [](const auto& info) {
                           return std::wstring(info.param) == L"reg.exe" ? std::string("Reg")
                                                                         : std::string("Regedit");
                         });

}  // namespace
}  // namespace volmarin::testing
