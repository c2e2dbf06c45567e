// The real Volmarin.exe, started and driven as a user would, over the
// registry of the Wine prefix this program runs in.
#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#include <oleacc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/BackupFolder.h"
#include "tests/support/SettingsTree.h"
#include "tests/support/TestStore.h"
#include "tests/ui/VolmarinApp.h"
#include "tests/ui/WindowDriver.h"
#include "windows/UniqueHandle.h"
#include "windows/UserAccounts.h"
#include "windows/WideText.h"

namespace volmarin::testing::ui {
namespace {

constexpr TextView kVendorKey = u"Software\\Kavrent Apps";
constexpr TextView kOtherProduct = u"Software\\Kavrent Apps\\Other product";
constexpr wchar_t kWarningText[] = L"This process will delete Ombrelith registry data";
constexpr wchar_t kWarningCaption[] = L"Volmarin - Warning!";
constexpr std::array<bool, CleanupOptionCount> kInitialChecks = {true,  true,  true,
                                                                 false, false, false};

int Scaled(int pixelsAt96) {
  static const int dpi = [] {
    HDC screen = GetDC(nullptr);
    const int value = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    return value;
  }();
  return MulDiv(pixelsAt96, dpi, 96);
}

// Position and size scale separately, as the window scales them.
RECT ScaledRect(int left, int top, int width, int height) {
  return {Scaled(left), Scaled(top), Scaled(left) + Scaled(width), Scaled(top) + Scaled(height)};
}

std::string Describe(const RECT& rect) {
  return "(" + std::to_string(rect.left) + "," + std::to_string(rect.top) + ")-(" +
         std::to_string(rect.right) + "," + std::to_string(rect.bottom) + ")";
}

::testing::AssertionResult RectIs(const RECT& actual, const RECT& expected) {
  if (EqualRect(&actual, &expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "rect " << Describe(actual) << ", expected " << Describe(expected);
}

LONG_PTR Style(HWND window) { return GetWindowLongPtrW(window, GWL_STYLE); }

std::array<bool, CleanupOptionCount> CheckStates(const RemoteListView& list) {
  std::array<bool, CleanupOptionCount> states{};
  for (int i = 0; i < CleanupOptionCount; ++i) states[i] = list.Checked(i);
  return states;
}

DWORD Selection(HWND edit) {
  DWORD_PTR packed = 0;
  SendMessageTimeoutW(edit, EM_GETSEL, 0, 0, SMTO_NORMAL, static_cast<UINT>(kWait.count()),
                      &packed);
  return static_cast<DWORD>(packed);
}

// An answered box closes at once, but on a machine busy with other work
// the program may be slow to get to it.
constexpr std::chrono::milliseconds kBoxCloseWait = 20s;

// Stands for the line naming a backup, whose file name holds the time.
constexpr TextView kBackupLine = u"Backup: (a new file in Documents\\Volmarin Backups)";

// The log with every line naming a new backup in the Documents folder's
// "Volmarin Backups" put as kBackupLine.
std::wstring WithBackupLinesMarked(const std::wstring& log) {
  const std::wstring prefix = L"Backup: " + NewBackupPathStart();
  std::wstring marked;
  for (std::size_t start = 0; start < log.size();) {
    std::size_t end = log.find(L"\r\n", start);
    end = end == std::wstring::npos ? log.size() : end + 2;
    std::wstring line = log.substr(start, end - start);
    if (line.starts_with(prefix) && line.find(L".reg") != std::wstring::npos) {
      line = WideFromText(kBackupLine) + (line.ends_with(L"\r\n") ? L"\r\n" : L"");
    }
    marked += line;
    start = end;
  }
  return marked;
}

// What a message box shows: its caption, its buttons' IDs in order, its
// non-empty texts and whether it has an icon.
struct BoxContents {
  std::wstring caption;
  std::vector<int> buttons;
  std::vector<std::wstring> texts;
  bool icon = false;
};

BoxContents ReadBox(HWND box) {
  BoxContents contents{WindowText(box), {}, {}, false};
  for (HWND child : ChildWindows(box)) {
    if (!IsWindowVisible(child)) continue;
    const std::wstring type = ClassName(child);
    if (type == L"Button") contents.buttons.push_back(GetDlgCtrlID(child));
    if (type == L"Static" && (Style(child) & SS_TYPEMASK) == SS_ICON) {
      // The icon's place may stay, empty.
      DWORD_PTR icon = 0;
      SendMessageTimeoutW(child, STM_GETICON, 0, 0, SMTO_NORMAL, 5000, &icon);
      contents.icon |= icon != 0;
    } else if (type == L"Static") {
      const std::wstring text = WindowText(child);
      if (!text.empty()) contents.texts.push_back(text);
    }
  }
  std::sort(contents.buttons.begin(), contents.buttons.end());
  return contents;
}

// What a pass does over the complete settings, option by option: its lines
// the first time, and what a later pass reports once they are gone.
class SettingsModel {
 public:
  std::vector<Text> Pass(const std::array<bool, CleanupOptionCount>& checked) {
    struct Effect {
      std::size_t firstLine;
      std::size_t lineCount;
      enum { KeyGone, ValuesGone, NothingLeft } later;
    };
    // Slices of CompleteSettingsLines, which lists the options in order.
    static constexpr std::array<Effect, CleanupOptionCount> kEffects = {{
        {0, 4, Effect::KeyGone},
        {4, 3, Effect::NothingLeft},
        {7, 1, Effect::KeyGone},
        {8, 4, Effect::KeyGone},
        {12, 1, Effect::ValuesGone},
        {13, 2, Effect::ValuesGone},
    }};
    const std::vector<Text> complete = CompleteSettingsLines();
    const Text deleted(DeletedPrefix);
    std::vector<Text> lines;
    // Whatever is still there is saved before it goes.
    for (int option = 0; option < CleanupOptionCount; ++option) {
      if (checked[option] && !removed_[option]) {
        lines.push_back(Text(kBackupLine));
        break;
      }
    }
    for (int option = 0; option < CleanupOptionCount; ++option) {
      if (!checked[option]) continue;
      const Effect& effect = kEffects[option];
      const auto first = complete.begin() + static_cast<std::ptrdiff_t>(effect.firstLine);
      const auto end = first + static_cast<std::ptrdiff_t>(effect.lineCount);
      if (!removed_[option]) {
        lines.insert(lines.end(), first, end);
      } else if (effect.later == Effect::KeyGone) {
        // The tree's own key is the last line of its slice.
        lines.push_back(Text(FailedPrefix) + (end - 1)->substr(deleted.size()));
      } else if (effect.later == Effect::ValuesGone) {
        for (auto line = first; line != end; ++line) {
          lines.push_back(Text(FailedPrefix) + line->substr(deleted.size()));
        }
      }
      removed_[option] = true;
    }
    return lines;
  }

  bool Removed(int option) const { return removed_[option]; }
  bool AnythingRemoved() const {
    for (bool removed : removed_) {
      if (removed) return true;
    }
    return false;
  }

 private:
  std::array<bool, CleanupOptionCount> removed_{};
};

bool IsPreference(const Text& valueName) {
  return !valueName.starts_with(u"User") && !valueName.starts_with(u"MainLogDir");
}

enum class By { ClickingTheCheckBox, SelectingAndPressingSpace };
struct OptionToggle {
  int option;
  By by;
};
enum class Answer { PressEnter, ClickOk, ClickCancel, PressEscape, PressAltF4 };

bool Confirms(Answer answer) { return answer == Answer::PressEnter || answer == Answer::ClickOk; }

// Each test starts from the complete settings in the prefix's own registry.
class VolmarinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = MakeTestStore("windows");
    store_->DeleteTree(kVendorKey);
    SeedCompleteSettings(*store_);
    if (HasFatalFailure()) return;
    vendorBefore_ = store_->Dump(kVendorKey);
    otherProductBefore_ = store_->Dump(kOtherProduct);
    baseValuesBefore_ = store_->ValueNames(Base(u""));
    settingsValuesBefore_ = store_->ValueNames(Text(SettingsPath));
    for (const Text& name : store_->SubkeyNames(Base(u""))) {
      subkeysBefore_.push_back({name, store_->Dump(Base(name))});
    }
  }

  void TearDown() override {
    app_.Kill();
    store_->DeleteTree(kVendorKey);
  }

  // The registry as it was, less what the model says is gone.
  void ExpectRegistryMatches(const SettingsModel& model) {
    static constexpr std::array<std::pair<int, TextView>, 3> kTrees = {{
        {ToolbarSetup, u"Bars"},
        {WindowState, u"State"},
        {SitesSetup, u"Sites"},
    }};
    std::vector<Text> subkeys;
    for (const auto& [name, dump] : subkeysBefore_) {
      bool gone = false;
      for (const auto& [option, tree] : kTrees) gone |= model.Removed(option) && name == tree;
      if (gone) continue;
      subkeys.push_back(name);
      if (Base(name) != SettingsPath) {
        EXPECT_EQ(store_->Dump(Base(name)), dump) << EscapedText(name);
      }
    }
    EXPECT_EQ(store_->SubkeyNames(Base(u"")), subkeys);

    std::vector<Text> values;
    for (const Text& name : settingsValuesBefore_) {
      const bool gone = (model.Removed(Preferences) && IsPreference(name)) ||
                        (model.Removed(SitesFolder) && name == u"MainLogDir") ||
                        (model.Removed(UserData) && (name == u"UserP" || name == u"UserN"));
      if (!gone) values.push_back(name);
    }
    EXPECT_EQ(store_->ValueNames(Text(SettingsPath)), values);
    EXPECT_TRUE(store_->SubkeyNames(Text(SettingsPath)).empty());
    EXPECT_EQ(store_->ValueNames(Base(u"")), baseValuesBefore_);
    EXPECT_EQ(store_->Dump(kOtherProduct), otherProductBefore_);
    if (!model.AnythingRemoved()) {
      EXPECT_EQ(store_->Dump(kVendorKey), vendorBefore_);
    }
  }

  void Toggle(const OptionToggle& toggle) {
    const RemoteListView options = app_.options();
    if (toggle.by == By::ClickingTheCheckBox) {
      POINT box{};
      ASSERT_TRUE(options.CheckBoxPoint(toggle.option, box)) << "no check box hit";
      ASSERT_TRUE(ClickAt(options.ToScreen(box), app_.list())) << "the cursor is not on the list";
    } else {
      const RECT label = options.ItemRect(toggle.option, LVIR_LABEL);
      const POINT centre{(label.left + label.right) / 2, (label.top + label.bottom) / 2};
      ASSERT_TRUE(ClickAt(options.ToScreen(centre), app_.list()))
          << "the cursor is not on the list";
      ASSERT_TRUE(WaitFor([&] { return options.Selected(toggle.option); })) << "not selected";
      PressKey(VK_SPACE);
    }
  }

  // Checks the open box and returns it, or null when none shows.
  HWND ExpectWarningBox() {
    HWND box = nullptr;
    WaitFor([&] { return (box = app_.FindMessageBox()) != nullptr; });
    if (!box) return nullptr;
    EXPECT_EQ(GetWindow(box, GW_OWNER), app_.main());
    EXPECT_FALSE(IsWindowEnabled(app_.main())) << "the main window stays usable";
    const BoxContents contents = ReadBox(box);
    EXPECT_EQ(contents.caption, kWarningCaption);
    EXPECT_EQ(contents.buttons, (std::vector<int>{IDOK, IDCANCEL}));
    EXPECT_EQ(contents.texts, std::vector<std::wstring>{kWarningText});
    EXPECT_FALSE(contents.icon) << "the box shows an icon";
    const HWND ok = GetDlgItem(box, IDOK);
    EXPECT_TRUE(Style(ok) & BS_DEFPUSHBUTTON) << "OK is not the default button";
    EXPECT_TRUE(WaitFor([&] { return FocusOf(box) == ok; })) << "OK does not have the focus";
    return box;
  }

  void Give(Answer answer, HWND box) {
    ASSERT_TRUE(WaitUntilBoxTakesInput(box)) << "the box never became active";
    switch (answer) {
      case Answer::ClickOk:
        ASSERT_TRUE(ClickCenter(GetDlgItem(box, IDOK)));
        return;
      case Answer::ClickCancel:
        ASSERT_TRUE(ClickCenter(GetDlgItem(box, IDCANCEL)));
        return;
      default:
        break;
    }
    ASSERT_TRUE(MakeForeground(box));
    if (answer == Answer::PressEnter) PressKey(VK_RETURN);
    if (answer == Answer::PressEscape) PressKey(VK_ESCAPE);
    if (answer == Answer::PressAltF4) PressKey(VK_F4, {VK_MENU});
  }

  // A visible top-level window of the program, of that class and, unless
  // empty, that title; null when there is none.
  HWND VisibleWindowOf(const wchar_t* type, const std::wstring& title = L"") const {
    for (HWND window : TopLevelWindows(app_.processId())) {
      if (ClassName(window) == type && IsWindowVisible(window) &&
          (title.empty() || WindowText(window) == title)) {
        return window;
      }
    }
    return nullptr;
  }

  // Presses "Clean-up" and confirms with Enter; the pass then runs.
  void ConfirmAPass() {
    ASSERT_TRUE(ClickCenter(app_.button()));
    const HWND box = ExpectWarningBox();
    ASSERT_TRUE(box) << "no warning box";
    Give(Answer::PressEnter, box);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(box); }, kBoxCloseWait)) << "the box stays open";
  }

  // The same, and waits for the pass to end.
  void RunConfirmedPass() {
    ConfirmAPass();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app_.WaitUntilDone()) << "the pass does not end";
  }

  // Starts the program and runs a pass with the options it opens with, so
  // that the log holds several lines.
  void StartWithALoggedPass() {
    const auto failure = app_.Start();
    ASSERT_FALSE(failure) << *failure;
    ASSERT_TRUE(MakeForeground(app_.main()));
    RunConfirmedPass();
    if (HasFatalFailure()) return;
    const std::wstring log = WindowText(app_.memo());
    ASSERT_GE(std::count(log.begin(), log.end(), L'\n'), 5) << "not a log of several lines";
  }

  std::unique_ptr<TestStore> store_;
  VolmarinApp app_;
  std::string vendorBefore_;
  std::string otherProductBefore_;
  std::vector<Text> baseValuesBefore_;
  std::vector<Text> settingsValuesBefore_;
  std::vector<std::pair<Text, std::string>> subkeysBefore_;
};

// ---------------------------------------------------------------------------
// The window as it first shows, whatever the command line says.

struct StartCase {
  const char* name;
  std::wstring arguments;
};

void PrintTo(const StartCase& start, std::ostream* out) { *out << start.name; }

class MainWindowStart : public VolmarinTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(MainWindowStart, ShowsTheInitialWindowAndClosesWithExitCodeZero) {
  const auto failure = app_.Start(GetParam().arguments);
  ASSERT_FALSE(failure) << *failure;
  const HWND main = app_.main();
  EXPECT_EQ(WindowText(main), L"Volmarin");
  EXPECT_EQ(GetAncestor(main, GA_PARENT), GetDesktopWindow());
  EXPECT_EQ(GetWindow(main, GW_OWNER), nullptr);
  EXPECT_TRUE(Style(main) & WS_THICKFRAME) << "not sizeable";
  const SIZE client = ClientSize(main);
  EXPECT_EQ(client.cx, Scaled(426));
  EXPECT_EQ(client.cy, Scaled(286));

  const HWND panel = app_.panel();
  const HWND memo = app_.memo();
  ASSERT_TRUE(panel) << "no child with control ID 100";
  ASSERT_TRUE(memo) << "no child with control ID 103";
  EXPECT_EQ(ChildWindows(main).size(), 2u);
  EXPECT_EQ(ClassName(panel), L"TPanel");
  EXPECT_EQ(WindowText(panel), L"Panel1");
  EXPECT_TRUE(RectIs(RectInParent(panel), {0, 0, client.cx, Scaled(90)}));
  EXPECT_EQ(ClassName(memo), L"Edit");
  EXPECT_EQ(Style(memo) & (ES_MULTILINE | WS_VSCROLL | WS_HSCROLL),
            ES_MULTILINE | WS_VSCROLL | WS_HSCROLL);
  EXPECT_TRUE(RectIs(RectInParent(memo), {0, Scaled(90), client.cx, client.cy}));
  EXPECT_EQ(WindowText(memo), L"");
  EXPECT_TRUE(WaitFor([&] { return FocusOf(main) == memo; })) << "focus on " << FocusOf(main);

  const HWND list = app_.list();
  const HWND button = app_.button();
  ASSERT_TRUE(list) << "no Panel1 child with control ID 101";
  ASSERT_TRUE(button) << "no Panel1 child with control ID 102";
  EXPECT_EQ(ChildWindows(panel).size(), 2u);
  EXPECT_EQ(ClassName(list), L"SysListView32");
  EXPECT_EQ(Style(list) & LVS_TYPEMASK, LVS_REPORT);
  EXPECT_TRUE(Style(list) & LVS_NOCOLUMNHEADER);
  EXPECT_TRUE(Style(list) & LVS_SINGLESEL);
  DWORD_PTR extended = 0;
  SendMessageTimeoutW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0, SMTO_NORMAL, 5000, &extended);
  EXPECT_TRUE(extended & LVS_EX_CHECKBOXES);
  DWORD_PTR header = 0;
  DWORD_PTR columns = 0;
  SendMessageTimeoutW(list, LVM_GETHEADER, 0, 0, SMTO_NORMAL, 5000, &header);
  SendMessageTimeoutW(reinterpret_cast<HWND>(header), HDM_GETITEMCOUNT, 0, 0, SMTO_NORMAL, 5000,
                      &columns);
  EXPECT_EQ(columns, 1u);
  EXPECT_TRUE(RectIs(RectInParent(list), ScaledRect(1, 1, 248, 88)));
  const RemoteListView options = app_.options();
  const std::array<std::wstring, CleanupOptionCount> items = {L"Toolbar setup", L"Preferences",
                                                              L"Window State",  L"Sites setup",
                                                              L"Sites folder",  L"User data"};
  ASSERT_EQ(options.Count(), CleanupOptionCount);
  for (int i = 0; i < CleanupOptionCount; ++i) {
    EXPECT_EQ(options.ItemText(i), items[static_cast<std::size_t>(i)]) << "item " << i;
  }
  EXPECT_EQ(CheckStates(options), kInitialChecks);

  EXPECT_EQ(ClassName(button), L"Button");
  EXPECT_EQ(WindowText(button), L"Clean-up");
  EXPECT_EQ(Style(button) & BS_TYPEMASK & ~BS_DEFPUSHBUTTON, BS_PUSHBUTTON);
  EXPECT_TRUE(RectIs(RectInParent(button), ScaledRect(342, 8, 75, 25)));
  EXPECT_EQ(ClientSize(panel).cx - RectInParent(button).right, Scaled(9));

  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
  EXPECT_EQ(store_->Dump(kVendorKey), vendorBefore_);
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, MainWindowStart,
    ::testing::Values(StartCase{"None", L""}, StartCase{"Options", L"--help /s -x"},
                      StartCase{"QuotedPaths", L"\"C:\\some dir\\file.reg\" -- 42"}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Keyboard focus and layout.

using MainWindow = VolmarinTest;

TEST_F(MainWindow, TabMovesTheFocusFromTheLogToTheButtonToTheOptionsAndRound) {
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(MakeForeground(app_.main()));
  ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.memo(); }));
  struct Step {
    bool shift;
    HWND focus;
    const char* name;
  };
  const Step steps[] = {
      {false, app_.button(), "buttClean"}, {false, app_.list(), "clbOpts"},
      {false, app_.memo(), "Memo1"},       {true, app_.list(), "clbOpts"},
      {true, app_.button(), "buttClean"},  {true, app_.memo(), "Memo1"},
  };
  for (const Step& step : steps) {
    if (step.shift) {
      PressKey(VK_TAB, {VK_SHIFT});
    } else {
      PressKey(VK_TAB);
    }
    EXPECT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == step.focus; }))
        << (step.shift ? "Shift+Tab" : "Tab") << " should reach " << step.name;
  }
  EXPECT_EQ(WindowText(app_.memo()), L"") << "Tab went into the log";
  EXPECT_EQ(CheckStates(app_.options()), kInitialChecks);
}

TEST_F(MainWindow, SpaceInTheOptionsTogglesTheFirstAtOnceAndTheArrowsMoveOnFromIt) {
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(MakeForeground(app_.main()));
  ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.memo(); }));
  for (HWND next : {app_.button(), app_.list()}) {
    PressKey(VK_TAB);
    ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == next; }));
  }
  const RemoteListView options = app_.options();
  EXPECT_TRUE(options.Focused(0)) << "no item has the caret";

  std::array<bool, CleanupOptionCount> checked = kInitialChecks;
  PressKey(VK_SPACE);
  checked[ToolbarSetup] = false;
  EXPECT_TRUE(WaitFor([&] { return CheckStates(options) == checked; }))
      << "the first Space did not toggle \"Toolbar setup\"";
  PressKey(VK_DOWN);
  PressKey(VK_SPACE);
  checked[Preferences] = false;
  EXPECT_TRUE(WaitFor([&] { return CheckStates(options) == checked; }))
      << "Down then Space did not toggle \"Preferences\"";
  EXPECT_TRUE(options.Focused(1));
  EXPECT_EQ(WindowText(app_.memo()), L"");
}

TEST_F(MainWindow, KeepsThePanelOnTopAndTheButtonAtItsRightEdgeWhenResized) {
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  RECT frame{};
  GetWindowRect(app_.main(), &frame);
  const SIZE initial = ClientSize(app_.main());
  const SIZE changes[] = {{240, 150}, {-90, -60}, {400, -120}, {0, 0}};
  for (const SIZE& change : changes) {
    SCOPED_TRACE("client size changed by " + std::to_string(change.cx) + " x " +
                 std::to_string(change.cy));
    ASSERT_TRUE(SetWindowPos(app_.main(), nullptr, 0, 0, frame.right - frame.left + change.cx,
                             frame.bottom - frame.top + change.cy,
                             SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
    ASSERT_TRUE(WaitUntilIdle(app_.main()));
    const SIZE client = ClientSize(app_.main());
    ASSERT_EQ(client.cx, initial.cx + change.cx);
    ASSERT_EQ(client.cy, initial.cy + change.cy);
    EXPECT_TRUE(RectIs(RectInParent(app_.panel()), {0, 0, client.cx, Scaled(90)}));
    const LONG panelWidth = ClientSize(app_.panel()).cx;
    const LONG buttonRight = panelWidth - Scaled(9);
    EXPECT_TRUE(RectIs(RectInParent(app_.button()),
                       {buttonRight - Scaled(75), Scaled(8), buttonRight, Scaled(8) + Scaled(25)}));
    EXPECT_TRUE(RectIs(RectInParent(app_.list()), ScaledRect(1, 1, 248, 88)));
    EXPECT_TRUE(RectIs(RectInParent(app_.memo()), {0, Scaled(90), client.cx, client.cy}));
  }
}

// ---------------------------------------------------------------------------
// The log, the names and the keys, for whoever uses the keyboard alone or a
// screen reader.

// EM_GETSEL's answer for a selection from `start` to `end`.
DWORD Spanning(int start, int end) {
  return static_cast<DWORD>(MAKELONG(static_cast<WORD>(start), static_cast<WORD>(end)));
}

// The screen point of the middle of a character's left edge in an edit
// control of another process, whose first two lines are not empty.
POINT CharacterPoint(HWND edit, const std::wstring& text, int index) {
  const auto position = [&](std::size_t character) {
    DWORD_PTR packed = 0;
    SendMessageTimeoutW(edit, EM_POSFROMCHAR, character, 0, SMTO_NORMAL,
                        static_cast<UINT>(kWait.count()), &packed);
    return POINT{static_cast<SHORT>(LOWORD(packed)), static_cast<SHORT>(HIWORD(packed))};
  };
  const LONG lineHeight = position(text.find(L"\r\n") + 2).y - position(0).y;
  POINT point = position(static_cast<std::size_t>(index));
  point.x += 1;
  point.y += lineHeight / 2;
  ClientToScreen(edit, &point);
  return point;
}

std::wstring ClipboardText() {
  std::wstring text = L"<no clipboard>";
  if (!WaitFor([] { return OpenClipboard(nullptr) != FALSE; })) return text;
  text = L"<no text>";
  if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* locked = static_cast<const wchar_t*>(GlobalLock(data))) {
      text = locked;
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

// The character index where the log's line `line` (from 0) starts.
int LineStart(const std::wstring& log, int line) {
  std::size_t start = 0;
  for (int i = 0; i < line; ++i) start = log.find(L"\r\n", start) + 2;
  return static_cast<int>(start);
}

// The log is the window's one record of what a pass deleted. However the
// focus comes back into it, by Tab, by Shift+Tab or with the window's
// activation, what was selected when it left is no longer: the caret is at
// the end, and the next key adds to every line instead of replacing them.
TEST_F(MainWindow, TheFocusComingBackIntoTheLogSelectsNothingSoAKeyGoesAfterEveryLine) {
  StartWithALoggedPass();
  if (HasFatalFailure()) return;
  const HWND memo = app_.memo();
  std::wstring log = WindowText(memo);

  enum class Entry { Tab, ShiftTab, Activation };
  struct Step {
    Entry entry;
    WORD key;
    wchar_t typed;
    const char* name;
  };
  const Step steps[] = {
      {Entry::Tab, 'X', L'x', "Tab from the options"},
      {Entry::ShiftTab, 'Y', L'y', "Shift+Tab from the button"},
      {Entry::Activation, 'Z', L'z', "the window activated again"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Everything selected when the focus leaves, as a Tab into the log
    // would once have left it.
    ASSERT_TRUE(ClickCenter(memo));
    ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == memo; }));
    PressKey(VK_END, {VK_CONTROL});
    PressKey(VK_HOME, {VK_CONTROL, VK_SHIFT});
    const auto end = static_cast<int>(log.size());
    ASSERT_TRUE(WaitFor([&] { return Selection(memo) == Spanning(0, end); })) << "not selected";

    if (step.entry == Entry::Activation) {
      // Another program's window takes the activation, as on switching
      // to it and back.
      VolmarinApp elsewhere;
      const auto started = elsewhere.Start();
      ASSERT_FALSE(started) << *started;
      ASSERT_TRUE(MakeForeground(elsewhere.main()));
      ASSERT_TRUE(WaitFor([&] { return ActiveOf(app_.main()) == nullptr; }))
          << "the window stays active";
      ASSERT_TRUE(MakeForeground(app_.main()));
    } else {
      PressKey(VK_TAB);
      if (step.entry == Entry::Tab) {
        PressKey(VK_TAB);
        ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.list(); }));
        PressKey(VK_TAB);
      } else {
        ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.button(); }));
        PressKey(VK_TAB, {VK_SHIFT});
      }
    }
    ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == memo; }))
        << "not back in the log but on "
        << Utf8FromText(TextFromWide(ClassName(FocusOf(app_.main()))));
    EXPECT_EQ(Selection(memo), Spanning(end, end)) << "the caret is not at the end";
    PressKey(step.key);
    log += step.typed;
    EXPECT_TRUE(WaitFor([&] { return WindowText(memo) == log; }))
        << "the log is now: " << Utf8FromText(TextFromWide(WindowText(memo)));
  }
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

// Reading and copying the log work as in any edit control: a click puts the
// caret where it points, even as it brings the focus, a drag or Shift with
// the arrows selects, and Ctrl+C copies what is selected.
TEST_F(MainWindow, InTheLogAClickPutsTheCaretWhereItPointsAndWhatADragOrShiftSelectsCopies) {
  StartWithALoggedPass();
  if (HasFatalFailure()) return;
  const HWND memo = app_.memo();
  const std::wstring log = WindowText(memo);
  ASSERT_NE(FocusOf(app_.main()), memo);

  const int second = LineStart(log, 1);
  ASSERT_TRUE(ClickAt(CharacterPoint(memo, log, second), memo));
  ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == memo; }));
  EXPECT_TRUE(WaitFor([&] { return Selection(memo) == Spanning(second, second); }))
      << "the caret is not where the click was: " << std::hex << Selection(memo);

  // Upwards, so that the press is no second click at the same place.
  const int fourth = LineStart(log, 3);
  ASSERT_TRUE(DragAt(CharacterPoint(memo, log, fourth), CharacterPoint(memo, log, second), memo));
  EXPECT_TRUE(WaitFor([&] { return Selection(memo) == Spanning(second, fourth); }))
      << "the drag did not select the second and third lines: " << std::hex << Selection(memo);
  PressKey('C', {VK_CONTROL});
  EXPECT_TRUE(WaitFor([&] { return ClipboardText() == log.substr(second, fourth - second); }))
      << "copied: " << Utf8FromText(TextFromWide(ClipboardText()));

  // The log ends in a line break: from its end, Shift+Up selects its last line.
  PressKey(VK_END, {VK_CONTROL});
  PressKey(VK_UP, {VK_SHIFT});
  const int last = LineStart(log, static_cast<int>(std::count(log.begin(), log.end(), L'\n')) - 1);
  const auto end = static_cast<int>(log.size());
  EXPECT_TRUE(WaitFor([&] { return Selection(memo) == Spanning(last, end); }))
      << "Shift+Up did not select the last line: " << std::hex << Selection(memo);
  PressKey('C', {VK_CONTROL});
  EXPECT_TRUE(WaitFor([&] { return ClipboardText() == log.substr(last); }))
      << "copied: " << Utf8FromText(TextFromWide(ClipboardText()));
  EXPECT_EQ(WindowText(memo), log);
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

// COM on this thread, for as long as it lives.
class ComApartment {
 public:
  ComApartment() : started_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (started_) CoUninitialize();
  }
  bool started() const { return started_; }

 private:
  bool started_;
};

struct ComReleaser {
  void operator()(IUnknown* object) const { object->Release(); }
};
using AccessiblePointer = std::unique_ptr<IAccessible, ComReleaser>;

// A string property of the object, as `read` gives it; "<none>" when it
// gives none.
template <typename Read>
std::wstring StringOf(Read read) {
  BSTR text = nullptr;
  const HRESULT result = read(&text);
  std::wstring taken =
      SUCCEEDED(result) && text ? std::wstring(text, SysStringLen(text)) : L"<none>";
  SysFreeString(text);
  return taken;
}

VARIANT Self() {
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  return self;
}

// What a tool reads of an accessible object, its name aside.
std::string Described(IAccessible& object) {
  VARIANT role;
  VariantInit(&role);
  VARIANT state;
  VariantInit(&state);
  LONG children = -1;
  const std::wstring value =
      StringOf([&](BSTR* text) { return object.get_accValue(Self(), text); });
  object.get_accRole(Self(), &role);
  object.get_accState(Self(), &state);
  object.get_accChildCount(&children);
  const std::string described = "role " + std::to_string(role.vt == VT_I4 ? role.lVal : -1) +
                                ", state " + std::to_string(state.vt == VT_I4 ? state.lVal : -1) +
                                ", " + std::to_string(children) + " children, value \"" +
                                Utf8FromText(TextFromWide(value)) + "\"";
  VariantClear(&role);
  VariantClear(&state);
  return described;
}

// What a screen reader reads through Microsoft Active Accessibility: the
// option list and the log under names that say what they are, the button
// under its caption, and otherwise each control's standard object as the
// system makes it from the window alone. What shows does not change.
TEST_F(MainWindow, ScreenReadersReadTheOptionsTheLogAndTheButtonByTheirNames) {
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(MakeForeground(app_.main()));
  ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.memo(); }));
  TypeText(L"note");
  ASSERT_TRUE(WaitFor([&] { return WindowText(app_.memo()) == L"note"; }));
  const ComApartment com;
  ASSERT_TRUE(com.started());
  struct Named {
    HWND control;
    const wchar_t* name;
    const char* what;
  };
  const Named controls[] = {
      {app_.list(), L"Settings to remove", "clbOpts"},
      {app_.memo(), L"Log", "Memo1"},
      {app_.button(), L"Clean-up", "buttClean"},
  };
  for (const Named& control : controls) {
    SCOPED_TRACE(control.what);
    IAccessible* found = nullptr;
    ASSERT_EQ(AccessibleObjectFromWindow(control.control, OBJID_CLIENT, __uuidof(IAccessible),
                                         reinterpret_cast<void**>(&found)),
              S_OK);
    const AccessiblePointer object(found);
    EXPECT_EQ(StringOf([&](BSTR* name) { return object->get_accName(Self(), name); }),
              control.name);

    IAccessible* made = nullptr;
    ASSERT_EQ(CreateStdAccessibleObject(control.control, OBJID_CLIENT, __uuidof(IAccessible),
                                        reinterpret_cast<void**>(&made)),
              S_OK);
    const AccessiblePointer standard(made);
    EXPECT_EQ(Described(*object), Described(*standard));
  }
  EXPECT_EQ(WindowText(app_.list()), L"");
  EXPECT_EQ(WindowText(app_.memo()), L"note");
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

// The visible top-level windows of other processes than this one and
// Volmarin, those of Wine's desktop aside.
std::vector<HWND> WindowsOfOthers(DWORD volmarin) {
  std::vector<HWND> others;
  for (HWND window = GetTopWindow(nullptr); window; window = GetWindow(window, GW_HWNDNEXT)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != volmarin && owner != GetCurrentProcessId() && IsWindowVisible(window) &&
        window != GetDesktopWindow()) {
      others.push_back(window);
    }
  }
  return others;
}

// The system menu's own items open from the keyboard as the system's do,
// with Alt+Space and then the item's underlined letter, which no item of
// the system's own uses.
TEST_F(MainWindow, AltSpaceThenTheAccessKeyOfEachOwnItemOfTheSystemMenuOpensThatItem) {
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(MakeForeground(app_.main()));
  {
    SCOPED_TRACE("Restore a backup\u2026");
    PressKey(VK_SPACE, {VK_MENU});
    ASSERT_TRUE(WaitFor([&] { return VisibleWindowOf(L"#32768") != nullptr; })) << "no menu";
    PressKey('B');
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (dialog = VisibleWindowOf(L"#32770", L"Restore a backup")); }))
        << "no Open dialog";
    EXPECT_EQ(VisibleWindowOf(L"#32768"), nullptr) << "the menu stays open";
    ASSERT_TRUE(WaitUntilBoxTakesInput(dialog));
    PressKey(VK_ESCAPE);
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(dialog); }, kBoxCloseWait)) << "the dialog stays";
    ASSERT_TRUE(WaitUntilIdle(app_.main()));
    EXPECT_TRUE(app_.MessageBoxes().empty());
  }
  {
    SCOPED_TRACE("Open backups folder");
    const std::vector<HWND> before = WindowsOfOthers(app_.processId());
    ASSERT_TRUE(MakeForeground(app_.main()));
    PressKey(VK_SPACE, {VK_MENU});
    ASSERT_TRUE(WaitFor([&] { return VisibleWindowOf(L"#32768") != nullptr; })) << "no menu";
    PressKey('O');
    HWND explorer = nullptr;
    EXPECT_TRUE(WaitFor(
        [&] {
          for (HWND window : WindowsOfOthers(app_.processId())) {
            if (std::find(before.begin(), before.end(), window) == before.end() &&
                WindowText(window).find(L"Volmarin Backups") != std::wstring::npos) {
              explorer = window;
              return true;
            }
          }
          return false;
        },
        kBoxCloseWait))
        << "no Explorer window on the backups folder";
    if (explorer) PostMessageW(explorer, WM_CLOSE, 0, 0);
    EXPECT_EQ(app_.FindMessageBox(), nullptr) << "an error box";
  }
  EXPECT_EQ(WindowText(app_.memo()), L"");
  ExpectRegistryMatches(SettingsModel{});
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

// ---------------------------------------------------------------------------
// Choosing options, pressing "Clean-up" and answering the warning.

struct CleanupCase {
  const char* name;
  std::vector<OptionToggle> toggles;
  std::wstring typed;           // typed into the log first, then the caret goes home
  std::vector<Answer> answers;  // one press of "Clean-up" each
};

void PrintTo(const CleanupCase& scenario, std::ostream* out) { *out << scenario.name; }

class CleanupFromTheWindow : public VolmarinTest,
                             public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupFromTheWindow, LogsExactlyTheConfirmedPassesAndRemovesOnlyTheirSettings) {
  const CleanupCase& scenario = GetParam();
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(MakeForeground(app_.main()));
  const RemoteListView options = app_.options();
  ASSERT_EQ(CheckStates(options), kInitialChecks);

  std::array<bool, CleanupOptionCount> checked = kInitialChecks;
  for (const OptionToggle& toggle : scenario.toggles) {
    SCOPED_TRACE("toggling " + Utf8FromText(OptionRow(toggle.option).itemText));
    Toggle(toggle);
    if (HasFatalFailure()) return;
    checked[toggle.option] = !checked[toggle.option];
    ASSERT_TRUE(WaitFor([&] { return CheckStates(options) == checked; }));
  }

  std::wstring log;
  if (!scenario.typed.empty()) {
    ASSERT_TRUE(ClickCenter(app_.memo()));
    ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.memo(); }));
    TypeText(scenario.typed);
    ASSERT_TRUE(WaitFor([&] { return WindowText(app_.memo()) == scenario.typed; }));
    PressKey(VK_HOME, {VK_CONTROL});
    ASSERT_TRUE(WaitFor([&] { return Selection(app_.memo()) == 0; }));
    log = scenario.typed;
  }

  SettingsModel model;
  int press = 0;
  for (Answer answer : scenario.answers) {
    SCOPED_TRACE("press " + std::to_string(++press));
    ASSERT_TRUE(ClickCenter(app_.button()));
    const HWND box = ExpectWarningBox();
    ASSERT_TRUE(box) << "no warning box";
    Give(answer, box);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitFor([&] { return !IsWindow(box); }, kBoxCloseWait)) << "the box stays open";
    ASSERT_TRUE(app_.WaitUntilDone()) << "the pass does not end";
    EXPECT_TRUE(IsWindowEnabled(app_.main()));
    if (Confirms(answer)) {
      if (!log.empty() && !log.ends_with(L"\r\n")) log += L"\r\n";
      for (const Text& line : model.Pass(checked)) log += WideFromText(line) + L"\r\n";
    }
    const std::wstring shown = WindowText(app_.memo());
    EXPECT_EQ(WithBackupLinesMarked(shown), log);
    if (Confirms(answer)) {
      const auto end = static_cast<WORD>(shown.size());
      EXPECT_EQ(Selection(app_.memo()), MAKELONG(end, end)) << "the caret is not at the end";
    }
    ExpectRegistryMatches(model);
    EXPECT_EQ(CheckStates(options), checked);
  }
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, CleanupFromTheWindow,
    ::testing::Values(
        CleanupCase{"DefaultOptionsConfirmedWithEnter", {}, L"", {Answer::PressEnter}},
        CleanupCase{"OptionsChangedByMouseAndKeyboardAfterTypingThenOkClicked",
                    {{ToolbarSetup, By::ClickingTheCheckBox},
                     {SitesFolder, By::SelectingAndPressingSpace},
                     {UserData, By::ClickingTheCheckBox},
                     {WindowState, By::SelectingAndPressingSpace}},
                    L"note",
                    {Answer::ClickOk}},
        CleanupCase{"DeclinedEachWayThenConfirmedTwice",
                    {{SitesSetup, By::ClickingTheCheckBox}},
                    L"",
                    {Answer::ClickCancel, Answer::PressEscape, Answer::PressAltF4,
                     Answer::PressEnter, Answer::ClickOk}},
        CleanupCase{"EveryOptionDeclinedThenConfirmedTwice",
                    {{SitesSetup, By::SelectingAndPressingSpace},
                     {SitesFolder, By::ClickingTheCheckBox},
                     {UserData, By::SelectingAndPressingSpace}},
                    L"draft",
                    {Answer::PressEscape, Answer::PressEnter, Answer::PressEnter}}),
    [](const ::testing::TestParamInfo<CleanupCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Input that was not aimed at what it would answer.

// Esc is bound to nothing: in the log, on the button or in the options it
// leaves the window and every line of its log, at start-up and after a pass.
TEST_F(MainWindow, EscapeWhereverTheFocusIsLeavesTheWindowAndItsLog) {
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(MakeForeground(app_.main()));
  ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.memo(); }));

  const auto escapeEverywhere = [&](const std::wstring& log) {
    const std::array<std::pair<HWND, const char*>, 3> stops = {
        {{app_.memo(), "Memo1"}, {app_.button(), "buttClean"}, {app_.list(), "clbOpts"}}};
    for (std::size_t i = 0; i < stops.size(); ++i) {
      SCOPED_TRACE(std::string("Esc in ") + stops[i].second);
      ASSERT_EQ(FocusOf(app_.main()), stops[i].first);
      PressKey(VK_ESCAPE);
      // The Tab is read after the Esc: when it has moved the focus, the Esc
      // has been handled, and the window is still there to handle the Tab.
      PressKey(VK_TAB);
      ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == stops[(i + 1) % 3].first; }))
          << "the window " << (app_.Running() ? "did not move the focus" : "has closed");
      EXPECT_EQ(WithBackupLinesMarked(WindowText(app_.memo())), log);
    }
  };
  {
    SCOPED_TRACE("at start-up");
    escapeEverywhere(L"");
    if (HasFatalFailure()) return;
  }

  RunConfirmedPass();
  if (HasFatalFailure()) return;
  SettingsModel model;
  std::wstring log;
  for (const Text& line : model.Pass(kInitialChecks)) log += WideFromText(line) + L"\r\n";
  ASSERT_EQ(WithBackupLinesMarked(WindowText(app_.memo())), log);
  // Clicked into, to read it.
  ASSERT_TRUE(ClickCenter(app_.memo()));
  ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.memo(); }));
  {
    SCOPED_TRACE("after a pass");
    escapeEverywhere(log);
    if (HasFatalFailure()) return;
  }
  ExpectRegistryMatches(model);
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

// A second Space 20 ms after the first meets the box that the first one
// opened; it must not answer a box the user has not seen.
TEST_F(MainWindow, ADoubleSpaceOnCleanUpOpensOneBoxThatTheSecondSpaceDoesNotAnswer) {
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(MakeForeground(app_.main()));
  ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.memo(); }));
  PressKey(VK_TAB);
  ASSERT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.button(); }));

  PressKey(VK_SPACE);
  std::this_thread::sleep_for(20ms);
  PressKey(VK_SPACE);
  const HWND box = ExpectWarningBox();
  ASSERT_TRUE(box) << "no warning box";
  ASSERT_TRUE(WaitUntilBoxTakesInput(box)) << "the second Space answered the box";
  // The Tab is read after the second Space: when it has moved the focus to
  // Cancel, the Space has met the open box.
  PressKey(VK_TAB);
  ASSERT_TRUE(WaitFor([&] { return FocusOf(box) == GetDlgItem(box, IDCANCEL); }))
      << (IsWindow(box) ? "Tab did not reach Cancel" : "the box has closed");
  EXPECT_EQ(app_.MessageBoxes(), std::vector<HWND>{box});
  EXPECT_EQ(WindowText(app_.memo()), L"");
  ExpectRegistryMatches(SettingsModel{});

  PressKey(VK_SPACE);
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(box); }, kBoxCloseWait))
      << "Cancel did not close the box";
  ASSERT_TRUE(WaitUntilIdle(app_.main()));
  EXPECT_TRUE(app_.MessageBoxes().empty());
  EXPECT_EQ(WindowText(app_.memo()), L"");
  ExpectRegistryMatches(SettingsModel{});
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

// The prefix's user's deletion turn, held here as another clean-up would
// hold it, until Release.
class HeldTurn {
 public:
  HeldTurn()
      : mutex_(CreateMutexW(
            nullptr, TRUE,
            (L"Global\\Volmarin clean-up of " + WideFromText(CurrentAccountSid())).c_str())),
        held_(mutex_ && GetLastError() != ERROR_ALREADY_EXISTS) {}
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;
  ~HeldTurn() { Release(); }
  bool Held() const { return held_; }
  void Release() {
    if (std::exchange(held_, false)) ReleaseMutex(mutex_.get());
  }

 private:
  UniqueKernelObject mutex_;
  bool held_;
};

// A long pass: enough keys below "Bars" for several seconds. The log the
// window shows of it, `waited` the line saying it waited for its turn.
class LongPass : public VolmarinTest {
 protected:
  static constexpr int kManyKeys = 30000;

  std::wstring MakeLongPass(bool waited) {
    const Text many = Base(u"Bars\\Many");
    std::vector<Text> manyLines;
    for (int i = 0; i < kManyKeys; ++i) {
      const std::string number = std::to_string(100000 + i).substr(1);
      const Text path = many + u"\\key" + Text(number.begin(), number.end());
      if (!store_->CreateKey(path)) return {};
      manyLines.push_back(Text(DeletedPrefix) + path);
    }
    manyLines.push_back(Text(DeletedPrefix) + many);
    std::vector<Text> lines = model_.Pass(kInitialChecks);
    // "Many" sorts between "Main" and "Tools".
    const auto tools =
        std::find(lines.begin(), lines.end(), Text(DeletedPrefix) + Base(u"Bars\\Tools"));
    if (tools == lines.end()) return {};
    lines.insert(tools, manyLines.begin(), manyLines.end());
    // The turn is waited for once the backup is written.
    if (waited) lines.insert(lines.begin() + 1, Text(WaitingPrefix) + Text(WaitingMessage));
    std::wstring log;
    for (const Text& line : lines) log += WideFromText(line) + L"\r\n";
    return log;
  }

  // True while the pass runs: "Clean-up" stays greyed until it ends.
  bool PassRunning() const { return !IsWindowEnabled(app_.button()); }

  SettingsModel model_;
};

// A click and keys made while a long pass runs were aimed at a window that
// could not act on them: replayed afterwards, they would toggle an option,
// or open a second box and confirm it at once.
TEST_F(LongPass, InputMadeDuringALongPassIsDroppedNotReplayedIntoASecondPass) {
  const std::wstring log = MakeLongPass(false);
  ASSERT_FALSE(log.empty());
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(MakeForeground(app_.main()));
  ConfirmAPass();
  if (HasFatalFailure()) return;

  // Answered only once the box has gone and the pass has begun.
  ASSERT_TRUE(WaitUntilIdle(app_.main()));
  ASSERT_TRUE(PassRunning()) << "the pass ended before any input was made";
  const RemoteListView options = app_.options();
  POINT box{};
  ASSERT_TRUE(options.CheckBoxPoint(0, box)) << "no check box hit";
  ASSERT_TRUE(ClickAt(options.ToScreen(box), app_.list()));
  PressKey(VK_SPACE);
  PressKey(VK_RETURN);
  ASSERT_TRUE(WaitUntilIdle(app_.main()));
  ASSERT_TRUE(PassRunning()) << "the pass ended while the input was made";
  ASSERT_TRUE(app_.WaitUntilDone(120s)) << "the pass does not end";
  // The Tab is read after the input made during the pass: when it has moved
  // the focus on from "Clean-up", that input has been dealt with.
  PressKey(VK_TAB);
  EXPECT_TRUE(WaitFor([&] { return FocusOf(app_.main()) == app_.list(); }))
      << "the focus is on " << ClassName(FocusOf(app_.main()));
  EXPECT_TRUE(app_.MessageBoxes().empty()) << "a second box is open";
  EXPECT_EQ(CheckStates(options), kInitialChecks) << "the click toggled an option";
  const std::wstring shown = WithBackupLinesMarked(WindowText(app_.memo()));
  EXPECT_EQ(shown.size(), log.size());
  EXPECT_TRUE(shown == log) << "the log is not exactly the one pass";
  ExpectRegistryMatches(model_);
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

// While a pass waits for its turn and then deletes, the window answers the
// system at once, so that it is never shown as not responding, and its
// lines come into the log as they are written; a click sent to "Clean-up"
// meanwhile starts nothing.
TEST_F(LongPass, TheWindowAnswersAndShowsItsLinesWhileAPassWaitsForItsTurnAndDeletes) {
  const std::wstring log = MakeLongPass(true);
  ASSERT_FALSE(log.empty());
  HeldTurn turn;
  ASSERT_TRUE(turn.Held());
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  ASSERT_TRUE(MakeForeground(app_.main()));
  ConfirmAPass();
  if (HasFatalFailure()) return;

  const std::wstring waiting = WideFromText(Text(WaitingPrefix) + Text(WaitingMessage)) + L"\r\n";
  ASSERT_TRUE(WaitFor([&] { return WindowText(app_.memo()).ends_with(waiting); }, 120s))
      << WindowText(app_.memo());
  EXPECT_TRUE(PassRunning());
  DWORD_PTR ignored = 0;
  EXPECT_NE(SendMessageTimeoutW(app_.main(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG,
                                static_cast<UINT>(kWait.count()), &ignored),
            0);
  EXPECT_FALSE(IsHungAppWindow(app_.main()));
  EXPECT_NE(
      SendMessageTimeoutW(app_.main(), WM_COMMAND, MAKEWPARAM(VolmarinApp::kButtonId, BN_CLICKED),
                          reinterpret_cast<LPARAM>(app_.button()), SMTO_NORMAL,
                          static_cast<UINT>(kWait.count()), &ignored),
      0)
      << "a sent click on Clean-up is not answered";
  EXPECT_TRUE(app_.MessageBoxes().empty()) << "a sent click opened a second box";

  turn.Release();
  // Deletion lines shown while "Clean-up" is still greyed came during the pass.
  bool shownWhileRunning = false;
  EXPECT_TRUE(WaitFor(
      [&] {
        const bool running = PassRunning();
        shownWhileRunning =
            WindowText(app_.memo()).find(WideFromText(DeletedPrefix)) != std::wstring::npos &&
            running && PassRunning();
        return shownWhileRunning || !running;
      },
      120s));
  EXPECT_TRUE(shownWhileRunning) << "no line came into the log while the pass deleted";
  EXPECT_FALSE(IsHungAppWindow(app_.main()));
  ASSERT_TRUE(app_.WaitUntilDone(120s)) << "the pass does not end";
  const std::wstring shown = WithBackupLinesMarked(WindowText(app_.memo()));
  EXPECT_EQ(shown.size(), log.size());
  EXPECT_TRUE(shown == log) << "the log is not exactly the one pass";
  ExpectRegistryMatches(model_);
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

// ---------------------------------------------------------------------------
// A failure of the message loop itself.

// The system menu's "Restore a backup\u2026" with real keys: the Open dialog
// takes the backup's name, a box like the clean-up's says what it will
// write, and its OK puts back exactly what the pass deleted.
TEST_F(MainWindow, RestoresABackupFromTheSystemMenuAfterABoxSayingWhatItWrites) {
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  RunConfirmedPass();
  if (HasFatalFailure()) return;
  const std::wstring cleaned = WindowText(app_.memo());
  const std::wstring prefix = L"Backup: ";
  ASSERT_TRUE(cleaned.starts_with(prefix)) << "no backup";
  const std::wstring path = cleaned.substr(prefix.size(), cleaned.find(L"\r\n") - prefix.size());
  ASSERT_NE(store_->Dump(kVendorKey), vendorBefore_);

  ASSERT_TRUE(MakeForeground(app_.main()));
  PressKey(VK_SPACE, {VK_MENU});
  ASSERT_TRUE(WaitFor([&] { return VisibleWindowOf(L"#32768", L"") != nullptr; })) << "no menu";
  PressKey(VK_END);  // "Open backups folder", the last item
  PressKey(VK_UP);
  PressKey(VK_RETURN);
  HWND dialog = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (dialog = VisibleWindowOf(L"#32770", L"Restore a backup")); }))
      << "no Open dialog";
  ASSERT_TRUE(WaitUntilBoxTakesInput(dialog));
  TypeText(path);
  PressKey(VK_RETURN);
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(dialog); }, kBoxCloseWait)) << "the dialog stays";

  HWND box = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (box = VisibleWindowOf(L"#32770", L"Volmarin - Restore")); }))
      << "no box";
  const BoxContents contents = ReadBox(box);
  EXPECT_EQ(contents.buttons, (std::vector<int>{IDOK, IDCANCEL}));
  ASSERT_EQ(contents.texts.size(), 1u);
  EXPECT_TRUE(contents.texts[0].starts_with(L"This will write ")) << contents.texts[0].c_str();
  EXPECT_NE(contents.texts[0].find(path), std::wstring::npos);
  // Over a clean registry it only creates, and saves nothing first.
  EXPECT_TRUE(contents.texts[0].ends_with(L"It changes no existing value, so no backup is needed."))
      << contents.texts[0].c_str();
  EXPECT_EQ(WindowText(app_.memo()), cleaned) << "a restore before its box was answered";
  Give(Answer::PressEnter, box);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitFor([&] { return !IsWindow(box); }, kBoxCloseWait)) << "the box stays open";
  ASSERT_TRUE(app_.WaitUntilDone());

  const std::wstring log = WindowText(app_.memo());
  EXPECT_EQ(log.find(L"Restoring: " + path + L"\r\nRestored: ", cleaned.size()), cleaned.size())
      << "the file's line first";
  EXPECT_NE(log.find(L"\r\nRestored: Software\\Kavrent Apps\\Ombrelith\\Bars\r\n"),
            std::wstring::npos);
  EXPECT_EQ(log.find(L"Failed: ", cleaned.size()), std::wstring::npos);
  EXPECT_EQ(log.find(L"Backup: ", cleaned.size()), std::wstring::npos);
  EXPECT_TRUE(store_->Dump(kVendorKey) == vendorBefore_) << "not restored exactly";
  EXPECT_EQ(app_.CloseAndWait(), DWORD{0});
}

TEST_F(MainWindow, AFailingMessageLoopShowsOneErrorBoxThenEndsWithExitCodeZero) {
  const auto failure = app_.Start();
  ASSERT_FALSE(failure) << *failure;
  // Wine cannot hand a message this large to the window's thread, and the
  // thread's next read of its messages fails. The sender waits for an answer
  // that may never come, so it waits on a thread of its own.
  const std::wstring huge(5'000'000, L'x');
  std::atomic<bool> delivered = false;
  std::jthread sender([&] {
    DWORD_PTR result = 0;
    delivered =
        SendMessageTimeoutW(app_.main(), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(huge.c_str()),
                            SMTO_NORMAL, static_cast<UINT>(kWait.count()), &result) != 0 &&
        result;
  });
  HWND box = nullptr;
  WaitFor([&] { return (box = app_.FindMessageBox()) != nullptr || delivered || !app_.Running(); });
  if (!box && delivered) GTEST_SKIP() << "this system delivers a message this large";
  ASSERT_TRUE(box) << (app_.Running() ? "no error box" : "the program ended without a word");
  EXPECT_EQ(app_.MessageBoxes().size(), 1u);
  const BoxContents contents = ReadBox(box);
  EXPECT_EQ(contents.caption, L"Volmarin");
  EXPECT_EQ(contents.buttons, std::vector<int>{IDOK});
  EXPECT_TRUE(contents.icon) << "no error icon";
  ASSERT_EQ(contents.texts.size(), 1u);
  EXPECT_TRUE(contents.texts[0].starts_with(L"The window's messages cannot be read: error "))
      << Utf8FromText(TextFromWide(contents.texts[0]));
  EXPECT_TRUE(contents.texts[0].ends_with(L"."));

  ASSERT_TRUE(WaitUntilBoxTakesInput(box));
  ASSERT_TRUE(ClickCenter(GetDlgItem(box, IDOK)));
  ASSERT_EQ(WaitForSingleObject(app_.process(), static_cast<DWORD>(kWait.count())), WAIT_OBJECT_0)
      << "the program goes on after the error box";
  DWORD code = 1;
  GetExitCodeProcess(app_.process(), &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(store_->Dump(kVendorKey), vendorBefore_);
}

}  // namespace
}  // namespace volmarin::testing::ui
