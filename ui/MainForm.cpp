#include "ui/MainForm.h"

#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "cleanup/CleanUp.h"
#include "cleanup/RestoreRun.h"
#include "ui/AccessibleName.h"
#include "windows/LoadedFunction.h"
#include "windows/UniqueHandle.h"
#include "windows/WideText.h"
#include "windows/WindowsFileSystem.h"
#include "windows/WindowsRegistry.h"

namespace volmarin::ui {

TForm3* Form3 = nullptr;

namespace {

enum ControlId : int { Panel1Id = 100, OptionsId = 101, CleanId = 102, MemoId = 103 };
// The system menu's own items: multiples of 16 below the system's commands.
enum SystemMenuId : UINT { RestoreBackupId = 0x0100, OpenBackupsFolderId = 0x0110 };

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

// Collects lines as a pass reports them, on whichever thread it runs, and
// adds those that came to the log view when the window's thread flushes:
// one edit for many lines costs far less than one each. Each event is one
// line, whatever its name holds.
class MemoLog final : public ResultLog {
 public:
  explicit MemoLog(TMemo& memo) : memo_(memo) {}
  void Report(const ResultEvent& event) override {
    std::wstring line = WideFromText(ResultLine(event));
    line += L"\r\n";
    const std::lock_guard lock(mutex_);
    pending_ += line;
  }
  void Flush() {
    std::wstring lines;
    {
      const std::lock_guard lock(mutex_);
      lines.swap(pending_);
    }
    memo_.AppendLines(lines);
  }

 private:
  TMemo& memo_;
  std::mutex mutex_;
  std::wstring pending_;
};

class CheckedOptions final : public OptionStates {
 public:
  explicit CheckedOptions(const TCheckListBox& list) : list_(list) {}
  bool IsChecked(int option) const override { return list_.Checked(option); }

 private:
  const TCheckListBox& list_;
};

// A control that cannot be used while `this` lives, so that it shows it;
// the focus it loses meanwhile comes back to it.
class DisabledScope {
 public:
  DisabledScope(HWND control, HWND form)
      : control_(control), form_(form), hadFocus_(GetFocus() == control) {
    EnableWindow(control_, FALSE);
  }
  DisabledScope(const DisabledScope&) = delete;
  DisabledScope& operator=(const DisabledScope&) = delete;
  ~DisabledScope() {
    EnableWindow(control_, TRUE);
    if (hadFocus_ && !GetFocus() && GetActiveWindow() == form_) SetFocus(control_);
  }

 private:
  HWND control_;
  HWND form_;
  bool hadFocus_;
};

Exception Failure(const std::wstring& text) { return Exception(Utf8FromText(TextFromWide(text))); }

// The Open dialog and the shell are loaded only when asked for: loading them
// at start-up would slow every start.
std::wstring OpenDialog(HWND owner, const std::wstring& folder) {
  using GetOpenFileName = BOOL(WINAPI*)(LPOPENFILENAMEW);
  const UniqueLibrary dialogs(LoadLibraryW(L"comdlg32.dll"));
  const auto open = LoadedFunction<GetOpenFileName>(dialogs.get(), "GetOpenFileNameW");
  if (!open) throw Failure(L"The Open dialog cannot be shown.");
  std::wstring file(32768, L'\0');
  OPENFILENAMEW dialog{};
  dialog.lStructSize = sizeof dialog;
  dialog.hwndOwner = owner;
  dialog.lpstrFilter = L"Volmarin backups (*.reg)\0*.reg\0";
  dialog.lpstrFile = file.data();
  dialog.nMaxFile = static_cast<DWORD>(file.size());
  dialog.lpstrInitialDir = folder.c_str();
  dialog.lpstrTitle = L"Restore a backup";
  dialog.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
  if (!open(&dialog)) return {};
  file.resize(wcslen(file.c_str()));
  return file;
}

void OpenInExplorer(HWND owner, const std::wstring& folder) {
  using ShellExecute = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
  const UniqueLibrary shell(LoadLibraryW(L"shell32.dll"));
  const auto execute = LoadedFunction<ShellExecute>(shell.get(), "ShellExecuteW");
  if (!execute || reinterpret_cast<INT_PTR>(execute(owner, L"explore", folder.c_str(), nullptr,
                                                    nullptr, SW_SHOWNORMAL)) <= 32) {
    throw Failure(L"Explorer cannot open \"" + folder + L"\".");
  }
}

std::wstring Count(std::size_t count, const wchar_t* one, const wchar_t* many) {
  return std::to_wstring(count) + L" " + (count == 1 ? one : many);
}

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
  for (const CleanupOptionRow& row : CleanupOptionTable) {
    clbOpts->AddItem(WideFromText(row.itemText));
  }
  // Neither shows a name of its own; screen readers say these.
  SetAccessibleName(clbOpts->Handle(), L"Settings to remove");
  SetAccessibleName(Memo1->Handle(), L"Log");
  ApplyFont(DpiForWindow(handle_));
  Layout();

  for (int option = 0; option < CleanupOptionCount; ++option) {
    if (OptionRow(option).checkedAtStart) clbOpts->SetChecked(option, true);
  }
  Memo1->Clear();
  SetFocusedControl(Memo1->Handle());

  if (const HMENU menu = GetSystemMenu(handle_, FALSE)) {
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    // Access keys that none of the system's own items use (R, M, S, N, X, C).
    AppendMenuW(menu, MF_STRING, RestoreBackupId, L"Restore a &backup\u2026");
    AppendMenuW(menu, MF_STRING, OpenBackupsFolderId, L"&Open backups folder");
  }
  chooseBackup = [this](const std::wstring& folder) { return OpenDialog(handle_, folder); };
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
  if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == RestoreBackupId) {
    RestoreBackupClick();
    return 0;
  }
  if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == OpenBackupsFolderId) {
    OpenBackupsFolderClick();
    return 0;
  }
  return TFormBase::HandleMessage(message, wParam, lParam);
}

void TForm3::buttCleanClick() {
  // No input reaches the window while work runs, but a click can still be
  // sent: it starts nothing.
  if (application_.Working()) return;
  if (application_.ShowMessageBox(L"This process will delete Ombrelith registry data",
                                  L"Volmarin - Warning!", MB_OKCANCEL) != IDOK) {
    return;
  }
  const BusyScope busy(application_);
  const DisabledScope noSecondPass(buttClean->Handle(), handle_);
  MemoLog log(*Memo1);
  const CheckedOptions options(*clbOpts);
  // The pass runs aside, so that the window goes on painting, shows its
  // lines as they come and never looks hung, the wait for the deletion
  // turn included. Its last lines, after a failure too, show before this
  // returns.
  application_.WorkShowingProgress(
      [&] {
        // What the pass will delete is saved first; without a backup, nothing goes.
        RunCleanup(CleanupRegistry(), BackupFiles(), log, options, BackupChoice{});
      },
      [&] { log.Flush(); });
}

std::wstring TForm3::DocumentsFolder() {
  Text documents;
  Text reason;
  if (!BackupFiles().DocumentsFolder(documents, reason)) {
    throw Failure(L"The Documents folder cannot be found: " + WideFromText(reason) + L".");
  }
  return WideFromText(documents);
}

std::wstring TForm3::BackupsFolder(bool create) {
  Text reason;
  FileSystem& files = BackupFiles();
  const Text folder = files.Join(TextFromWide(DocumentsFolder()), BackupFolderName);
  if (create && !files.CreateFolder(folder, reason)) {
    throw Failure(L"The folder \"" + WideFromText(folder) + L"\" cannot be made: " +
                  WideFromText(reason) + L".");
  }
  return WideFromText(folder);
}

void TForm3::RestoreBackupClick() {
  if (application_.Working()) return;
  // Before the first backup there is no backups folder: the dialog would
  // start in the working folder instead.
  const std::wstring backups = BackupsFolder(false);
  const DWORD attributes = GetFileAttributesW(backups.c_str());
  const bool backupsThere =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  const std::wstring file = chooseBackup(backupsThere ? backups : DocumentsFolder());
  if (file.empty()) return;
  Registry& registry = CleanupRegistry();
  BackupRefusal refusal;
  Text reason;
  const std::unique_ptr<BackupSource> source =
      BackupFiles().OpenForReading(TextFromWide(file), reason);
  if (!source) return Refuse(file, {0, u"the file cannot be opened: " + reason});
  // The file is read whole and checked on a thread of its own: a large one
  // takes a while, and the window goes on answering meanwhile.
  RestoreRun run(registry, *source);
  bool accepted = false;
  std::size_t toSave = 0;
  application_.WorkWhileAnswering([&] {
    accepted = run.ReadFile(refusal);
    if (!accepted) return;
    // What it would do is told in the question alone.
    const RestoreCheck check = run.Check();
    if (!check.linkOnTheWay.empty()) {
      accepted = false;
      refusal = {0, check.refusal};
      return;
    }
    toSave = check.toSave;
  });
  if (!accepted) return Refuse(file, refusal);
  const BackupCounts& counts = run.Counts();
  std::wstring question =
      L"This will write " + Count(counts.keys, L"key", L"keys") + L" and " +
      Count(counts.values, L"value", L"values") + L" from \"" + file +
      L"\" into Ombrelith's registry settings, creating what is missing and overwriting "
      L"values of the same name. Nothing is deleted.";
  if (toSave > 0) {
    question += L" The " + Count(toSave, L"existing value", L"existing values") +
                L" it changes will be saved first, in a backup of their own.";
  } else {
    question += L" It changes no existing value, so no backup is needed.";
  }
  if (application_.ShowMessageBox(question, L"Volmarin - Restore", MB_OKCANCEL) != IDOK) return;
  const BusyScope busy(application_);
  MemoLog log(*Memo1);
  Text where;
  // What it overwrites is saved first; without that backup, nothing is written.
  const bool begun =
      run.Restore(BackupFiles(), log, TextFromWide(file), BackupChoice{}, nullptr, where);
  log.Flush();
  if (!begun) Refuse(file, {0, where});
}

void TForm3::Refuse(const std::wstring& file, const BackupRefusal& refusal) {
  application_.ShowMessageBox(L"\"" + file + L"\" cannot be restored: " +
                                  WideFromText(VisibleText(refusal.Message())) +
                                  L". Nothing was written.",
                              L"Volmarin - Restore", MB_OK | MB_ICONERROR);
}

void TForm3::OpenBackupsFolderClick() { OpenInExplorer(handle_, BackupsFolder(true)); }

}  // namespace volmarin::ui
