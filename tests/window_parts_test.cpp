// The window's building blocks in this process: the log view's appending,
// the error box, the title, and start-up failures.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "cleanup/RegFile.h"
#include "tests/support/AllocationFaults.h"
#include "tests/support/BackupFolder.h"
#include "tests/support/CraftedBackup.h"
#include "tests/support/InProcessMainWindow.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/TestStore.h"
#include "ui/MainForm.h"
#include "ui/Platform.h"
#include "ui/Startup.h"
#include "windows/NativeRegistry.h"
#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"
#include "windows/WindowsRegistry.h"

namespace volmarin::ui {
namespace {

// A hidden top-level window to host controls.
class HostWindow {
 public:
  HostWindow() {
    handle_ = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                              nullptr, GetModuleHandleW(nullptr), nullptr);
  }
  ~HostWindow() { DestroyWindow(handle_); }
  HWND get() const { return handle_; }

 private:
  HWND handle_;
};

std::pair<DWORD, DWORD> Selection(const TMemo& memo) {
  DWORD start = 0;
  DWORD end = 0;
  SendMessageW(memo.Handle(), EM_GETSEL, reinterpret_cast<WPARAM>(&start),
               reinterpret_cast<LPARAM>(&end));
  return {start, end};
}

TEST(LogView, EachLineGoesAtTheVeryEndOnALineOfItsOwnWithTheCaretAfterIt) {
  struct Case {
    const wchar_t* typed;  // what the user left in the log
    DWORD caret;           // where the user left the caret
    const wchar_t* line;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {L"", 0, L"Deleted: a", L"Deleted: a\r\n"},
      {L"Deleted: a\r\n", 0, L"Failed: b", L"Deleted: a\r\nFailed: b\r\n"},
      {L"typed", 2, L"Deleted: ", L"typed\r\nDeleted: \r\n"},
      {L"first\r\nsecond", 0, L"x", L"first\r\nsecond\r\nx\r\n"},
      {L"", 0, L"Deleted: \u8A2D\u5B9A \U0001F600", L"Deleted: \u8A2D\u5B9A \U0001F600\r\n"},
  };
  HostWindow host;
  for (const Case& c : cases) {
    TMemo memo(host.get(), 1, L"");
    SetWindowTextW(memo.Handle(), c.typed);
    SendMessageW(memo.Handle(), EM_SETSEL, c.caret, c.caret);
    memo.AppendLines(std::wstring(c.line) + L"\r\n");
    EXPECT_EQ(memo.Text(), c.expected);
    const DWORD end = static_cast<DWORD>(memo.Text().size());
    EXPECT_EQ(Selection(memo), std::make_pair(end, end));
  }
}

TEST(LogView, ALongLogIsNeverCut) {
  HostWindow host;
  TMemo memo(host.get(), 1, L"");
  const std::wstring line =
      L"Deleted: Software\\Kavrent Apps\\Ombrelith\\Sites\\" + std::wstring(60, L's');
  std::wstring expected;
  for (int i = 0; i < 1000; ++i) {
    memo.AppendLines(line + std::to_wstring(i) + L"\r\n");
    expected += line + std::to_wstring(i) + L"\r\n";
  }
  EXPECT_GT(expected.size(), 100000u);  // past any default limit of an edit control
  EXPECT_EQ(memo.Text(), expected);
}

TEST(ErrorBox, AFullStopEndsTheTextUnlessItEndsAtOrBeforeOne) {
  struct Case {
    const wchar_t* message;
    const wchar_t* text;
  };
  const Case cases[] = {
      {L"", L""},
      {L"Out of memory", L"Out of memory."},
      {L"Done.", L"Done."},
      {L"Why!", L"Why!"},
      {L"a-", L"a-"},
      {L"trailing ", L"trailing "},
      {L"path/", L"path/."},
      {L"caf\u00E9", L"caf\u00E9."},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.text) << c.message;
}

TEST(ApplicationTitle, IsTheFileNameCutAtItsFirstDotWithTheRestInLowerCase) {
  struct Case {
    const wchar_t* path;
    const wchar_t* title;
  };
  const Case cases[] = {
      {L"C:\\Program Files\\Volmarin\\Volmarin.exe", L"Volmarin"},
      {L"VOLMARIN.EXE", L"Volmarin"},
      {L"Z:/tools/volmarin.v2.exe", L"volmarin"},
      {L"C:\\dir.with.dots\\Tool", L"Tool"},
  };
  for (const Case& c : cases) EXPECT_EQ(ApplicationTitle(c.path), c.title) << c.path;
}

struct ShownBox {
  std::wstring text;
  std::wstring caption;
  UINT flags;
};

// Every box the application shows is recorded and answered OK.
void RecordBoxes(TApplication& application, std::vector<ShownBox>& boxes) {
  application.ReplaceMessageBox(
      [&boxes](HWND, const std::wstring& text, const std::wstring& caption, UINT flags) {
        boxes.push_back({text, caption, flags});
        return IDOK;
      });
}

class FailingForm final : public TFormBase {
 public:
  explicit FailingForm(TApplication& application) : TFormBase(application) {
    throw std::runtime_error("The main window cannot be built");
  }
};

class ForeignFailureForm final : public TFormBase {
 public:
  explicit ForeignFailureForm(TApplication& application) : TFormBase(application) { throw 7; }
};

// Never made: its application fails first.
class PlainFormForStartUp final : public TFormBase {
 public:
  explicit PlainFormForStartUp(TApplication& application) : TFormBase(application) {
    ADD_FAILURE() << "the form was made without its application";
  }
};

template <typename Form>
std::vector<ShownBox> StartUpWith(int& result, Form*& slot) {
  TApplication application(GetModuleHandleW(nullptr));
  std::vector<ShownBox> boxes;
  RecordBoxes(application, boxes);
  result = RunApplication(application, slot);
  return boxes;
}

TEST(StartUp, AFailingMainWindowShowsOneErrorBoxAndEndsWithZero) {
  int result = -1;
  FailingForm* slot = reinterpret_cast<FailingForm*>(&result);  // anything but null
  const auto boxes = StartUpWith(result, slot);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(slot, nullptr) << "the global is reset when construction fails";
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"The main window cannot be built.");
  EXPECT_EQ(boxes[0].caption, L"volmarin_window_tests");
  EXPECT_EQ(boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
}

// The boxes a failed start showed in the system's box, in turn.
std::vector<ShownBox> startFailures;
int WINAPI RecordStartFailure(HWND, LPCWSTR text, LPCWSTR caption, UINT flags) {
  startFailures.push_back({text, caption ? caption : L"(the system's)", flags});
  return IDOK;
}

std::wstring ErrorBoxTextOf(const std::exception& error) {
  return ErrorBoxText(WideFromText(TextFromUtf8(error.what())));
}

// Out of memory before the application is there, the process still says
// why, in the system's own box, and ends with 0.
TEST(StartUp, AnApplicationThatCannotBeMadeShowsWhyInTheSystemsBox) {
  startFailures.clear();
  PlainFormForStartUp* slot = nullptr;
  int result = -1;
  {
    const testing::AllocationFaults faults(1);  // the application's first allocation
    result = RunApplication(GetModuleHandleW(nullptr), slot, RecordStartFailure);
  }
  EXPECT_EQ(result, 0);
  EXPECT_EQ(slot, nullptr);
  ASSERT_EQ(startFailures.size(), 1u);
  EXPECT_EQ(startFailures[0].text, ErrorBoxTextOf(std::bad_alloc()));
  EXPECT_EQ(startFailures[0].caption, L"(the system's)");
  EXPECT_EQ(startFailures[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
}

TEST(StartUp, AFailureOfAnyOtherKindShowsAnEmptyErrorBox) {
  int result = -1;
  ForeignFailureForm* slot = nullptr;
  const auto boxes = StartUpWith(result, slot);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"");
  EXPECT_EQ(boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
}

// A form with a window of its own and nothing else.
class PlainForm final : public TFormBase {
 public:
  explicit PlainForm(TApplication& application) : TFormBase(application) {
    CreateFormWindow(L"VolmarinPlainForm", L"plain", 200, 100);
  }
};

// The loop reads what `reads` gives, in turn: a message for the window, the
// end of the loop (0) or a failure (-1, with the error it leaves).
TEST(MessageLoop, AFailureToReadAMessageShowsOneErrorBoxAndEndsWithZero) {
  struct Case {
    const char* name;
    std::vector<BOOL> reads;
    std::vector<std::wstring> boxes;
  };
  const Case cases[] = {
      {"ended", {TRUE, TRUE, FALSE}, {}},
      {"failed at once", {-1}, {L"The window's messages cannot be read: error 8."}},
      {"failed later", {TRUE, TRUE, -1}, {L"The window's messages cannot be read: error 8."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TApplication application(GetModuleHandleW(nullptr));
    std::vector<ShownBox> boxes;
    RecordBoxes(application, boxes);
    std::size_t read = 0;
    application.ReplaceMessageReader([&](MSG& message) {
      const BOOL result = read < c.reads.size() ? c.reads[read++] : FALSE;
      message = MSG{application.MainWindow(), WM_NULL, 0, 0, GetTickCount(), {}};
      if (result < 0) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return result;
    });
    PlainForm* form = nullptr;
    EXPECT_EQ(RunApplication(application, form), 0);
    EXPECT_EQ(read, c.reads.size()) << "the loop read on after its end";
    std::vector<std::wstring> texts;
    for (const ShownBox& box : boxes) {
      texts.push_back(box.text);
      EXPECT_EQ(box.caption, L"volmarin_window_tests");
      EXPECT_EQ(box.flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
    }
    EXPECT_EQ(texts, c.boxes);
  }
}

// A form whose handler fails, as one could run out of memory.
class FailingHandlerForm final : public TFormBase {
 public:
  explicit FailingHandlerForm(TApplication& application) : TFormBase(application) {
    CreateFormWindow(L"VolmarinFailingHandlerForm", L"failing", 200, 100);
  }
  int handled = 0;
  const std::runtime_error madeBefore{"The handler failed"};

 private:
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_APP) throw std::runtime_error("The handler ran out of memory");
    if (message == WM_APP + 1) throw 7;
    if (message == WM_APP + 3) throw std::bad_alloc();
    if (message == WM_APP + 4) throw madeBefore;  // a copy shares the text
    if (message == WM_APP + 2) ++handled;
    return TFormBase::HandleMessage(message, wParam, lParam);
  }
};

TEST(WindowProcedure, AFailureEscapingAHandlerIsShownAndTheWindowGoesOn) {
  TApplication application(GetModuleHandleW(nullptr));
  std::vector<ShownBox> boxes;
  RecordBoxes(application, boxes);
  FailingHandlerForm form(application);
  SendMessageW(form.Handle(), WM_APP, 0, 0);
  SendMessageW(form.Handle(), WM_APP + 1, 0, 0);
  SendMessageW(form.Handle(), WM_APP + 2, 0, 0);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, L"The handler ran out of memory.");
  EXPECT_EQ(boxes[0].caption, L"volmarin_window_tests");
  EXPECT_EQ(boxes[0].flags, static_cast<UINT>(MB_OK | MB_ICONERROR));
  EXPECT_EQ(boxes[1].text, L"");
  EXPECT_EQ(form.handled, 1) << "the window still handles its messages";
}

// Out of memory, what escapes a handler is still shown: the box's text
// goes into room made beforehand, and nothing is allocated between the
// throw and the box.
TEST(WindowProcedure, AFailureIsShownWithoutAllocatingAnything) {
  struct Case {
    const char* name;
    UINT message;
    std::wstring text;
  };
  const Case cases[] = {
      {"out of memory", WM_APP + 3, ErrorBoxTextOf(std::bad_alloc())},
      {"a message made before", WM_APP + 4, L"The handler failed."},
      {"of any other kind", WM_APP + 1, L""},
  };
  TApplication application(GetModuleHandleW(nullptr));
  std::vector<ShownBox> boxes;
  const testing::AllocationFaults* counting = nullptr;
  long allocatedBeforeTheBox = -1;
  application.ReplaceMessageBox(
      [&](HWND, const std::wstring& text, const std::wstring& caption, UINT flags) {
        if (counting) allocatedBeforeTheBox = counting->Counted();
        boxes.push_back({text, caption, flags});
        return IDOK;
      });
  FailingHandlerForm form(application);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes.clear();
    allocatedBeforeTheBox = -1;
    {
      const testing::AllocationFaults faults;
      counting = &faults;
      SendMessageW(form.Handle(), c.message, 0, 0);
      counting = nullptr;
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(allocatedBeforeTheBox, 0);
    EXPECT_EQ(boxes[0].text, c.text);
    EXPECT_EQ(boxes[0].caption, L"volmarin_window_tests");
  }
  SendMessageW(form.Handle(), WM_APP + 2, 0, 0);
  EXPECT_EQ(form.handled, 1) << "the window still handles its messages";
}

// A window can go before its form: closed, as the system's default answer
// to WM_CLOSE destroys it, or destroyed with the window that owns it. The
// form then has no window, and destroying it calls nothing on the handle
// that is gone: a call would fail with ERROR_INVALID_WINDOW_HANDLE, and the
// same number may stand for another window by then.
TEST(WindowProcedure, AFormWhoseWindowIsGoneForgetsItsHandleAndLeavesItAlone) {
  struct Case {
    const char* name;
    void (*destroy)(HWND form, HWND owner);
  };
  const Case cases[] = {
      {"closed", [](HWND form, HWND) { SendMessageW(form, WM_CLOSE, 0, 0); }},
      {"destroyed with its owner", [](HWND, HWND owner) { DestroyWindow(owner); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TApplication application(GetModuleHandleW(nullptr));
    HostWindow owner;
    auto form = std::make_unique<PlainForm>(application);
    const HWND window = form->Handle();
    ASSERT_TRUE(IsWindow(window));
    SetWindowLongPtrW(window, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(owner.get()));
    c.destroy(window, owner.get());
    ASSERT_FALSE(IsWindow(window));
    EXPECT_EQ(form->Handle(), nullptr);
    SetLastError(ERROR_SUCCESS);
    form.reset();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS))
        << "the form's destruction called something on its window's old handle";
    // Its WM_DESTROY asked the loop to end; no loop runs here.
    MSG quit;
    while (PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }
}

// A pass's log after its first line, which names the backup saved before
// anything was deleted.
std::wstring AfterTheBackupLine(const std::wstring& log) {
  EXPECT_TRUE(log.starts_with(L"Backup: " + testing::NewBackupPathStart()))
      << "no backup line first";
  const std::size_t end = log.find(L"\r\n");
  return end == std::wstring::npos ? std::wstring() : log.substr(end + 2);
}

// The real main window in this process, over the registry of this test's
// throwaway prefix, with the confirmation answered OK.
TEST(MainWindow, FiftyThousandLinesAllReachTheLogInOrderAndTheWindowStaysUsable) {
  constexpr int kSites = 50000;
  const std::wstring sites = WideFromText(Text(BasePath) + u"Sites");
  HKEY parent = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, sites.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &parent, nullptr),
            ERROR_SUCCESS);
  std::wstring expected;
  for (int i = 0; i < kSites; ++i) {
    const std::wstring name = L"site" + std::to_wstring(1000000 + i).substr(1);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(parent, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    expected += L"Deleted: " + sites + L"\\" + name + L"\r\n";
  }
  RegCloseKey(parent);
  expected += L"Deleted: " + sites + L"\r\n";

  testing::InProcessMainWindow window;
  ShowWindow(Form3->Handle(), SW_SHOWNORMAL);
  const std::wstring log = AfterTheBackupLine(window.CleanUp({SitesSetup}));
  EXPECT_EQ(log.size(), expected.size()) << "no line is cut";
  EXPECT_TRUE(log == expected);
  // Still usable: it answers, and the next line goes below the others.
  DWORD_PTR answer = 0;
  EXPECT_NE(SendMessageTimeoutW(Form3->Handle(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer),
            0);
  Form3->Memo1->AppendLines(L"next\r\n");
  EXPECT_TRUE(AfterTheBackupLine(Form3->Memo1->Text()) == expected + L"next\r\n");
}

// Names that are not text to the string functions: every deletion still
// gets one line of its own, shown whole, and nothing else goes in its place.
TEST(MainWindow, NamesWithNulOrLineBreaksGiveOneWholeLineEach) {
  const UniqueKey root = native::OpenCurrentUserRoot();
  UniqueKey bars;
  UniqueKey settings;
  UniqueKey created;
  const Text nul(1, u'\0');
  ASSERT_EQ(native::CreateKey(root.get(), Text(BasePath) + u"Bars", KEY_ALL_ACCESS, 0, bars), 0);
  ASSERT_EQ(native::CreateKey(bars.get(), u"k" + nul + u"1", KEY_ALL_ACCESS, 0, created), 0);
  ASSERT_EQ(native::CreateKey(bars.get(), nul, KEY_ALL_ACCESS, 0, created), 0);
  ASSERT_EQ(native::CreateKey(root.get(), Text(SettingsPath), KEY_ALL_ACCESS, 0, settings), 0);
  const std::uint8_t one[4] = {1, 0, 0, 0};
  for (const Text& name : {u"Q" + nul, Text(u"Q"), Text(u"X\r\nDeleted: UserP"), Text(u"UserP")}) {
    ASSERT_EQ(native::SetValue(settings.get(), name, REG_DWORD, one, sizeof one), 0);
  }

  testing::InProcessMainWindow window;
  const std::wstring bar = WideFromText(Text(BasePath)) + L"Bars";
  EXPECT_EQ(AfterTheBackupLine(window.CleanUp({ToolbarSetup, Preferences})),
            L"Deleted: " + bar +
                L"\\\u2400\r\n"
                L"Deleted: " +
                bar +
                L"\\k\u24001\r\n"
                L"Deleted: " +
                bar +
                L"\r\n"
                L"Deleted: Q\r\n"
                L"Deleted: Q\u2400\r\n"
                L"Deleted: X\u240D\u240ADeleted: UserP\r\n");
  NamedValue kept;
  native::Buffer buffer;
  EXPECT_EQ(native::QueryValue(settings.get(), u"UserP", buffer, kept), 0) << "UserP is kept";
}

// The window's restore of a file that would write elsewhere, or over a link
// on the way to the product's key: one box says why, nothing is written.
TEST(MainWindow, ARestoreThatWouldWriteElsewhereShowsWhyAndWritesNothing) {
  const auto store = testing::MakeTestStore("windows");
  const Text vendor = u"Software\\Kavrent Apps";
  const Text victim = u"Software\\Victim";
  store->DeleteTree(vendor);
  store->DeleteTree(victim);
  ASSERT_TRUE(store->CreateKey(testing::Base(u"Sites")));
  ASSERT_TRUE(store->CreateKey(victim + u"\\Ombrelith\\Bars"));
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring path = std::wstring(temporary) + L"crafted.reg";
  const auto write = [&](const std::vector<std::uint8_t>& bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    CloseHandle(file);
  };
  testing::InProcessMainWindow window;
  window.form().chooseBackup = [&](const std::wstring&) { return path; };
  const std::wstring log = window.form().Memo1->Text();
  const auto refused = [&](const std::string& reason) {
    const std::string before = store->Dump(u"Software");
    window.boxes.clear();
    window.form().RestoreBackupClick();
    ASSERT_FALSE(window.boxes.empty());
    const std::string shown = Utf8FromText(TextFromWide(window.boxes.back()));
    EXPECT_TRUE(
        shown.starts_with("\"" + Utf8FromText(TextFromWide(path)) + "\" cannot be restored"))
        << shown;
    EXPECT_NE(shown.find(reason), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("Nothing was written.")) << shown;
    EXPECT_EQ(window.form().Memo1->Text(), log);
    EXPECT_TRUE(store->Dump(u"Software") == before);
  };
  for (const testing::SteeringFile& file : testing::SteeringFiles(WindowsRegistry().RootName())) {
    SCOPED_TRACE(file.name);
    write(file.bytes);
    refused(file.reason);
    EXPECT_EQ(window.boxes.size(), 1u) << "asked before it was refused";
  }
  store->DeleteTree(vendor);
  ASSERT_TRUE(store->CreateLink(vendor, victim));
  write(testing::CraftedBackup(
      {Text(testing::ProductKeyLineStart) + u"Bars]", u"\"Visible\"=dword:00000001"}, 1, 1));
  refused("\"Software\\Kavrent Apps\" is a symbolic link");
  store->DeleteTree(vendor);
  store->DeleteTree(victim);
  DeleteFileW(path.c_str());
}

// Before the first backup there is no backups folder, and the Open dialog
// would start in the working folder: it starts in Documents instead.
TEST(MainWindow, TheRestoresOpenDialogStartsInTheBackupsFolderOrElseInDocuments) {
  wchar_t documents[MAX_PATH] = {};
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, documents), S_OK);
  const std::wstring backups = std::wstring(documents) + L"\\Volmarin Backups";
  const std::wstring aside = backups + L" (aside)";
  const bool existed = MoveFileW(backups.c_str(), aside.c_str());
  testing::InProcessMainWindow window;
  std::vector<std::wstring> started;
  window.form().chooseBackup = [&](const std::wstring& folder) {
    started.push_back(folder);
    return std::wstring();  // cancelled
  };
  window.form().RestoreBackupClick();
  EXPECT_TRUE(CreateDirectoryW(backups.c_str(), nullptr));
  window.form().RestoreBackupClick();
  RemoveDirectoryW(backups.c_str());
  if (existed) MoveFileW(aside.c_str(), backups.c_str());
  EXPECT_EQ(started, (std::vector<std::wstring>{documents, backups}));
  EXPECT_TRUE(window.boxes.empty());
}

// The refusal box names a line of the file only when that line caused the
// refusal, and says how a file the registry editor exported is imported.
TEST(MainWindow, ARefusedRestoreNamesALineOnlyWhenOneIsAtFault) {
  const auto store = testing::MakeTestStore("windows");
  const Text vendor = u"Software\\Kavrent Apps";
  const Text victim = u"Software\\Victim";
  store->DeleteTree(vendor);
  store->DeleteTree(victim);
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring path = std::wstring(temporary) + L"refused.reg";
  const Text bars = Text(testing::ProductKeyLineStart) + u"Bars]";
  const Text visible = u"\"Visible\"=dword:00000001";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;  // none: no file there
    bool linkOnTheWay;
    std::wstring says;  // after the file's name
  };
  const Case cases[] = {
      {"a file that cannot be opened",
       {},
       false,
       L"the file cannot be opened: " + WideFromText(SystemMessage(ERROR_FILE_NOT_FOUND))},
      {"a line at fault",
       testing::CraftedBackup({bars, u"\"A\"=dword:00000001", u"\"a\"=dword:00000002"}, 1, 2),
       false, L"line 5: a value that the registry takes for one of the same key before it"},
      {"a file the registry editor exported",
       RegFileBytes(u"Windows Registry Editor Version 5.00\r\n\r\n" + bars + u"\r\n" + visible +
                    u"\r\n\r\n"),
       false,
       L"line 1: not a Volmarin backup: it holds neither Volmarin's opening comment nor its "
       L"records (to import a file the registry editor exported, double-click it, or run reg "
       L"import FILE)"},
      {"a link on the way to the product's key", testing::CraftedBackup({bars, visible}, 1, 1),
       true,
       L"\"Software\\Kavrent Apps\" is a symbolic link, which Volmarin does not follow on the way "
       L"to Ombrelith's key"},
  };
  testing::InProcessMainWindow window;
  window.form().chooseBackup = [&](const std::wstring&) { return path; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteFileW(path.c_str());
    if (!c.bytes.empty()) {
      const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
      ASSERT_NE(file, INVALID_HANDLE_VALUE);
      DWORD written = 0;
      EXPECT_TRUE(
          WriteFile(file, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &written, nullptr));
      CloseHandle(file);
    }
    store->DeleteTree(vendor);
    if (c.linkOnTheWay) {
      ASSERT_TRUE(store->CreateKey(victim + u"\\Ombrelith"));
      ASSERT_TRUE(store->CreateLink(vendor, victim));
    }
    window.boxes.clear();
    window.form().RestoreBackupClick();
    ASSERT_EQ(window.boxes.size(), 1u);
    EXPECT_EQ(window.boxes[0],
              L"\"" + path + L"\" cannot be restored: " + c.says + L". Nothing was written.")
        << Utf8FromText(TextFromWide(window.boxes[0]));
  }
  store->DeleteTree(vendor);
  store->DeleteTree(victim);
  DeleteFileW(path.c_str());
}

// A backup of 300 MB is read and checked while the window goes on answering
// (disabled, as under a modal box); then the box asks.
TEST(MainWindow, GoesOnAnsweringWhileItReadsALargeBackup) {
  const auto store = testing::MakeTestStore("windows");
  store->DeleteTree(u"Software\\Kavrent Apps");
  ASSERT_TRUE(store->CreateKey(Text(SettingsPath)));
  wchar_t temporary[MAX_PATH];
  GetTempPathW(MAX_PATH, temporary);
  const std::wstring path = std::wstring(temporary) + L"large.reg";
  constexpr int kValues = 200;
  {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    bool whole = true;
    const auto write = [&](const std::vector<std::uint8_t>& bytes) {
      DWORD written = 0;
      whole = whole &&
              WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    };
    write({0xFF, 0xFE});
    RegFileWriter writer;
    writer.DrainPast(1 << 20, [&](Text& text) { write(Utf16LeBytes(text)); });
    NamedValue value{u"", 3, std::vector<std::uint8_t>(256 * 1024, 0x5A)};
    for (int i = 0; i < kValues; ++i) {
      value.name = u"v" + TextFromUtf8(std::to_string(i));
      writer.AddSettingsValue(Text(SettingsPath), value);
    }
    writer.Finish();
    write(Utf16LeBytes(writer.TakeText()));
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    CloseHandle(file);
    ASSERT_TRUE(whole);
    ASSERT_GT(size.QuadPart, 300'000'000);
  }
  const std::string before = store->Dump(u"Software");
  testing::InProcessMainWindow window;
  window.answer = IDCANCEL;
  window.form().chooseBackup = [&](const std::wstring&) { return path; };
  const HWND main = window.form().Handle();
  // The shell's libraries, which finding the backups folder loads the first
  // time, are loaded before the wait is timed.
  Text documents;
  Text reason;
  ASSERT_TRUE(BackupFiles().DocumentsFolder(documents, reason));
  std::atomic<bool> reading = true;
  std::atomic<int> unanswered = 0;
  std::atomic<int> answeredDisabled = 0;
  std::thread prober([&] {
    // On a loaded machine the message itself may wait on wineserver, once;
    // a window whose thread is reading misses every probe until it is done.
    int missedInARow = 0;
    while (reading) {
      DWORD_PTR result = 0;
      if (!SendMessageTimeoutW(main, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) {
        if (++missedInARow == 2) ++unanswered;
      } else {
        missedInARow = 0;
        if (!IsWindowEnabled(main)) ++answeredDisabled;
      }
      Sleep(20);
    }
  });
  window.form().RestoreBackupClick();
  reading = false;
  prober.join();
  EXPECT_EQ(unanswered, 0) << "messages left unanswered for two seconds in a row";
  EXPECT_GT(answeredDisabled, 0) << "never answered while reading, or not disabled";
  EXPECT_TRUE(IsWindowEnabled(main));
  ASSERT_EQ(window.boxes.size(), 1u);
  EXPECT_TRUE(window.boxes[0].starts_with(L"This will write 1 key and 200 values"))
      << Utf8FromText(TextFromWide(window.boxes[0]));
  EXPECT_TRUE(store->Dump(u"Software") == before) << "written though cancelled";
  DeleteFileW(path.c_str());
  store->DeleteTree(u"Software\\Kavrent Apps");
}

}  // namespace
// The window's restore over settings set up again: its box says how many
// existing values it saves first, its log names that backup first, and
// restoring that backup through the window puts them back.
TEST(MainWindow, ARestoreSavesTheValuesItChangesFirstAndItsBoxSaysHowMany) {
  const auto store = testing::MakeTestStore("windows");
  const Text vendor = u"Software\\Kavrent Apps";
  store->DeleteTree(vendor);
  testing::SeedCompleteSettings(*store);
  if (HasFatalFailure()) return;
  testing::InProcessMainWindow window;
  const std::wstring cleaned =
      window.CleanUp({ToolbarSetup, Preferences, WindowState, SitesSetup, SitesFolder, UserData});
  ASSERT_TRUE(cleaned.starts_with(L"Backup: ")) << "no backup";
  std::wstring chosen = cleaned.substr(8, cleaned.find(L"\r\n") - 8);
  window.form().chooseBackup = [&](const std::wstring&) { return chosen; };
  // The box, and the lines the restore added to the log after the first,
  // which names the file restored.
  const auto restore = [&] {
    window.boxes.clear();
    const std::size_t before = window.form().Memo1->Text().size();
    window.form().RestoreBackupClick();
    EXPECT_EQ(window.boxes.size(), 1u);
    std::wstring lines = window.form().Memo1->Text().substr(before);
    const std::wstring first = L"Restoring: " + chosen + L"\r\n";
    EXPECT_TRUE(lines.starts_with(first)) << lines.c_str();
    if (lines.starts_with(first)) lines.erase(0, first.size());
    return std::pair(window.boxes.empty() ? std::wstring() : window.boxes.back(), lines);
  };
  const auto [createsBox, creates] = restore();
  EXPECT_TRUE(createsBox.ends_with(L" It changes no existing value, so no backup is needed."))
      << createsBox.c_str();
  EXPECT_TRUE(creates.starts_with(L"Restored: ")) << creates.c_str();
  EXPECT_NE(
      creates.find(L"\r\nRestored: Visible (in Software\\Kavrent Apps\\Ombrelith\\Bars\\Tools)"
                   L"\r\n"),
      std::wstring::npos)
      << creates.c_str();

  ASSERT_TRUE(store->SetValue(testing::Base(u"Bars\\Tools"), u"Visible", testing::DwordValue(0)));
  ASSERT_TRUE(store->SetValue(Text(SettingsPath), u"theme", testing::StringValue(u"dark")));
  ASSERT_TRUE(store->SetValue(Text(SettingsPath), u"new", testing::StringValue(u"mine")));
  const std::string setUp = store->Dump(vendor);
  const std::wstring saves =
      L" The 2 existing values it changes will be saved first, in a backup of their own.";
  const auto [overwritesBox, overwrites] = restore();
  EXPECT_TRUE(overwritesBox.ends_with(saves)) << overwritesBox.c_str();
  const std::wstring start = L"Backup: " + testing::NewBackupPathStart() + L"before restore ";
  ASSERT_TRUE(overwrites.starts_with(start)) << overwrites.c_str();
  EXPECT_EQ(overwrites.find(L"Failed: "), std::wstring::npos) << overwrites.c_str();
  chosen = overwrites.substr(8, overwrites.find(L"\r\n") - 8);

  const auto [undoBox, undo] = restore();
  EXPECT_TRUE(undoBox.ends_with(saves)) << undoBox.c_str();
  EXPECT_TRUE(undo.starts_with(start)) << undo.c_str();
  EXPECT_TRUE(store->Dump(vendor) == setUp) << "not as it was set up";
  store->DeleteTree(vendor);
}

}  // namespace volmarin::ui
