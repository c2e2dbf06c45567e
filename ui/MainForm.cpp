#include "ui/MainForm.h"

#include <algorithm>

#include "windows/WindowsFileSystem.h"
#include "windows/WindowsRegistry.h"

namespace volmarin::ui {

TForm3* Form3 = nullptr;

namespace {

enum ControlId : int { Panel1Id = 100, OptionsId = 101, CleanId = 102, MemoId = 103 };

// The stored layout, in pixels at 96 DPI.
constexpr int kClientWidth = 426;
constexpr int kClientHeight = 286;
constexpr int kPanelHeight = 90;
constexpr int kOptionsInset = 1;  // from the panel's left and top edges
constexpr int kOptionsWidth = 248;
constexpr int kCleanTop = 8;
constexpr int kCleanWidth = 75;
constexpr int kCleanHeight = 25;
constexpr int kCleanRightGap = 9;

// Collects a pass's lines and adds them to the log view in one go: the pass
// runs before the window is repainted anyway, and one edit costs far less
// than thousands. Each event is one line, whatever its name holds.
class MemoLog final : public ResultLog {
 public:
  explicit MemoLog(TMemo& memo) : memo_(memo) {}
  void Report(const ResultEvent& event) override {
    pending_ += WideFromText(ResultLine(event));
    pending_ += L"\r\n";
  }
  void Flush() {
    memo_.AppendLines(pending_);
    pending_.clear();
  }

 private:
  TMemo& memo_;
  std::wstring pending_;
};

class CheckedOptions final : public OptionStates {
 public:
  explicit CheckedOptions(const TCheckListBox& list) : list_(list) {}
  bool IsChecked(int option) const override { return list_.Checked(option); }

 private:
  const TCheckListBox& list_;
};

}  // namespace

Registry& CleanupRegistry() {
  static WindowsRegistry registry;
  return registry;
}

FileSystem& BackupFiles() {
  static WindowsFileSystem files;
  return files;
}

TForm3::TForm3(TApplication& application) : TFormBase(application) {
  CreateFormWindow(L"TForm3", L"Volmarin", kClientWidth, kClientHeight);
  // Creation order is the tab order: the log, then the button, then the list.
  Memo1 = std::make_unique<TMemo>(handle_, MemoId, L"Memo1");
  Panel1 = std::make_unique<TPanel>(handle_, Panel1Id, L"Panel1");
  buttClean = std::make_unique<TButton>(Panel1->Handle(), CleanId, L"Clean-up");
  clbOpts = std::make_unique<TCheckListBox>(Panel1->Handle(), OptionsId);
  for (const TextView text : CleanupOptionTexts) clbOpts->AddItem(WideFromText(text));
  ApplyFont(DpiForWindow(handle_));
  Layout();

  for (const int option : {ToolbarSetup, Preferences, WindowState})
    clbOpts->SetChecked(option, true);
  Memo1->Clear();
  SetFocusedControl(Memo1->Handle());
}

void TForm3::ApplyFont(UINT dpi) {
  LOGFONTW description{};
  description.lfHeight = -ScaleForDpi(11, dpi);  // 8 points at 96 DPI
  description.lfCharSet = DEFAULT_CHARSET;
  description.lfQuality = DEFAULT_QUALITY;
  wcscpy_s(description.lfFaceName, L"Tahoma");
  UniqueGdiObject font(CreateFontIndirectW(&description));
  if (!font.get()) return;  // the system font stays
  for (TControl* control :
       {static_cast<TControl*>(Memo1.get()), static_cast<TControl*>(Panel1.get()),
        static_cast<TControl*>(buttClean.get()), static_cast<TControl*>(clbOpts.get())}) {
    control->SetFont(static_cast<HFONT>(font.get()));
  }
  font_ = std::move(font);
}

void TForm3::DpiChanged(UINT dpi) { ApplyFont(dpi); }

void TForm3::Layout() {
  if (!Memo1 || !clbOpts) return;  // still being built
  const UINT dpi = DpiForWindow(handle_);
  RECT client;
  GetClientRect(handle_, &client);
  const int width = client.right - client.left;
  const int height = client.bottom - client.top;
  const int panelHeight = ScaleForDpi(kPanelHeight, dpi);
  MoveWindow(Panel1->Handle(), 0, 0, width, panelHeight, TRUE);
  MoveWindow(Memo1->Handle(), 0, panelHeight, width, std::max(0, height - panelHeight), TRUE);
  // The list keeps to the left edge; the button keeps its gap to the right one.
  const int inset = ScaleForDpi(kOptionsInset, dpi);
  MoveWindow(clbOpts->Handle(), inset, inset, ScaleForDpi(kOptionsWidth, dpi),
             panelHeight - 2 * inset, TRUE);
  clbOpts->FitColumn();
  const int cleanWidth = ScaleForDpi(kCleanWidth, dpi);
  MoveWindow(buttClean->Handle(), width - ScaleForDpi(kCleanRightGap, dpi) - cleanWidth,
             ScaleForDpi(kCleanTop, dpi), cleanWidth, ScaleForDpi(kCleanHeight, dpi), TRUE);
}

LRESULT TForm3::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND && LOWORD(wParam) == CleanId && HIWORD(wParam) == BN_CLICKED) {
    buttCleanClick();
    return 0;
  }
  return TFormBase::HandleMessage(message, wParam, lParam);
}

void TForm3::buttCleanClick() {
  if (application_.ShowMessageBox(L"This process will delete Ombrelith registry data",
                                  L"Volmarin - Warning!", MB_OKCANCEL) != IDOK) {
    return;
  }
  const BusyScope busy(application_);
  MemoLog log(*Memo1);
  try {
    // What the pass will delete is saved first; without a backup, nothing goes.
    RunCleanup(CleanupRegistry(), BackupFiles(), log, CheckedOptions(*clbOpts), BackupChoice{});
  } catch (...) {
    log.Flush();  // what was deleted before the failure is still reported
    throw;
  }
  log.Flush();
}

}  // namespace volmarin::ui
