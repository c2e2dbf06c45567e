#include "ui/Platform.h"

#include <commctrl.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "windows/LoadedFunction.h"
#include "windows/WideText.h"

namespace volmarin::ui {
namespace {

TApplication* currentApplication = nullptr;

// Keyboard and mouse messages, in the client and non-client areas.
bool IsUserInput(UINT message) {
  return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
         (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
         (message >= WM_NCMOUSEMOVE && message <= WM_NCXBUTTONDBLCLK);
}

// Tick counts wrap after 49 days; compared by their difference, they stay
// ordered across the wrap.
bool IsLater(DWORD tick, DWORD than) { return static_cast<LONG>(tick - than) > 0; }

// How long a box ignores input once it shows: long enough for a second key
// press or a queued click, too short for anyone who read it to notice.
constexpr DWORD kBoxSettleMilliseconds = 300;

struct HookTraits {
  using Handle = HHOOK;
  static Handle None() { return nullptr; }
  static void Close(Handle hook) { UnhookWindowsHookEx(hook); }
};
using UniqueHook = UniqueHandle<HookTraits>;

// While a box is open on this thread, it ignores keys and clicks made before
// it showed or in its first moments: a key pressed twice in a row, or input
// queued behind long work, must not answer a question the user never saw.
// Both hooks see this thread only; the filter sees every message the box's
// modal loop reads.
class SettlingBox {
 public:
  SettlingBox() : previous_(current), shownAt_(GetTickCount()) {
    current = this;
    const DWORD thread = GetCurrentThreadId();
    // Without the hooks the box still works, only without the delay.
    activation_.reset(SetWindowsHookExW(WH_CBT, Activation, nullptr, thread));
    filter_.reset(SetWindowsHookExW(WH_MSGFILTER, Filter, nullptr, thread));
  }
  SettlingBox(const SettlingBox&) = delete;
  SettlingBox& operator=(const SettlingBox&) = delete;
  ~SettlingBox() {
    filter_.reset();
    activation_.reset();
    current = previous_;
  }

 private:
  // The box shows when it is activated; until then the time it was asked
  // for stands in.
  static LRESULT CALLBACK Activation(int code, WPARAM wParam, LPARAM lParam) noexcept {
    if (code == HCBT_ACTIVATE && current && !current->shown_) {
      current->shownAt_ = GetTickCount();
      current->shown_ = true;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }

  static LRESULT CALLBACK Filter(int code, WPARAM wParam, LPARAM lParam) noexcept {
    const auto* message = reinterpret_cast<const MSG*>(lParam);
    if (code >= 0 && current && IsUserInput(message->message) &&
        !IsLater(message->time, current->shownAt_ + kBoxSettleMilliseconds)) {
      return TRUE;  // dropped
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
  }

  static thread_local SettlingBox* current;
  SettlingBox* previous_;
  DWORD shownAt_;
  bool shown_ = false;
  UniqueHook activation_;
  UniqueHook filter_;
};

thread_local SettlingBox* SettlingBox::current = nullptr;

// The error box's room: the longest registry path, and then some.
constexpr std::size_t kErrorTextRoom = 32 * 1024;

// ErrorBoxText of a message (UTF-8, decoded as the log's exception lines
// are) written into `room` units, cut to fit; its length. Allocates nothing.
std::size_t ErrorBoxTextInto(const char* message, wchar_t* text, std::size_t room) noexcept {
  if (room == 0) return 0;
  const std::size_t length = DecodeUtf8(message, reinterpret_cast<char16_t*>(text), room - 1);
  if (!TakesAFullStop(std::wstring_view(text, length))) return length;
  text[length] = L'.';
  return length + 1;
}

std::wstring ModulePath(HINSTANCE instance) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(instance, path.data(), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace

std::wstring ApplicationTitle(std::wstring_view executablePath) {
  const std::size_t nameStart = executablePath.find_last_of(L"\\/");
  std::wstring title(
      executablePath.substr(nameStart == std::wstring_view::npos ? 0 : nameStart + 1));
  title.resize(std::min(title.size(), title.find(L'.')));
  if (title.size() > 1) CharLowerBuffW(title.data() + 1, static_cast<DWORD>(title.size() - 1));
  return title;
}

std::wstring ErrorBoxText(std::wstring_view message) {
  std::wstring text(message);
  if (TakesAFullStop(text)) text += L'.';
  return text;
}

int ScaleForDpi(int pixelsAt96, UINT dpi) { return MulDiv(pixelsAt96, static_cast<int>(dpi), 96); }

UINT DpiForWindow(HWND window) {
  // Present from Windows 10 on; older systems have one DPI for the screen.
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow =
      LoadedFunction<GetDpiForWindowFunction>(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow");
  if (getDpiForWindow && window) {
    if (const UINT dpi = getDpiForWindow(window)) return dpi;
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

TApplication& Application() { return *currentApplication; }
void SetApplication(TApplication* application) { currentApplication = application; }

void TControl::SetFont(HFONT font) {
  SendMessageW(handle_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
}

TApplication::TApplication(HINSTANCE instance)
    : instance_(instance),
      title_(ApplicationTitle(ModulePath(instance))),
      messageBox_(
          [](HWND owner, const std::wstring& text, const std::wstring& caption, UINT flags) {
            return ::MessageBoxW(owner, text.c_str(), caption.c_str(), flags);
          }),
      readMessage_([](MSG& message) { return GetMessageW(&message, nullptr, 0, 0); }) {
  errorText_.reserve(kErrorTextRoom);
}

void TApplication::Initialize() {
  const INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX),
                                      ICC_LISTVIEW_CLASSES | ICC_STANDARD_CLASSES};
  if (!InitCommonControlsEx(&controls)) throw Exception("The common controls are not available");
}

HWND TApplication::MainWindow() const { return mainForm_ ? mainForm_->Handle() : nullptr; }

void TApplication::Run() {
  const HWND main = MainWindow();
  if (!main) return;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  const int asked = (startup.dwFlags & STARTF_USESHOWWINDOW) ? startup.wShowWindow : SW_SHOWDEFAULT;
  ShowWindow(main, asked == SW_SHOWMAXIMIZED     ? SW_SHOWMAXIMIZED
                   : asked == SW_SHOWMINNOACTIVE ? SW_SHOWMINNOACTIVE
                                                 : SW_SHOWNORMAL);
  UpdateWindow(main);

  MSG message;
  for (;;) {
    const BOOL read = readMessage_(message);
    if (read == 0) return;  // WM_QUIT
    if (read < 0) {
      throw Exception("The window's messages cannot be read: error " +
                      std::to_string(GetLastError()));
    }
    if (Discards(message)) continue;
    // Tab moves between the controls as in a dialog.
    if (IsDialogMessageW(main, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

bool TApplication::Discards(const MSG& message) {
  if (!discardInputUntil_ || !IsUserInput(message.message)) return false;
  // Input stamped with the very tick the work ended in counts as made
  // during it: nobody reacts to the end that fast.
  if (!IsLater(message.time, *discardInputUntil_)) return true;
  // Input arrives in order: everything from here on is newer.
  discardInputUntil_.reset();
  return false;
}

void TApplication::WorkWhileAnswering(const std::function<void()>& work) {
  const HWND main = MainWindow();
  const bool wasEnabled = main && !EnableWindow(main, FALSE);
  try {
    RunAside(work, {});
  } catch (...) {
    if (wasEnabled) EnableWindow(main, TRUE);
    throw;
  }
  if (wasEnabled) EnableWindow(main, TRUE);
}

void TApplication::WorkShowingProgress(const std::function<void()>& work,
                                       const std::function<void()>& progress) {
  RunAside(work, progress);
}

void TApplication::RunAside(const std::function<void()>& work,
                            const std::function<void()>& progress) {
  const UniqueKernelObject done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!done)
    throw Exception("The work cannot be waited for: error " + std::to_string(GetLastError()));
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    SetEvent(done.get());
  });
  working_ = true;
  const HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT);
  std::optional<WPARAM> quit;
  // The worker is joined whatever happens here: the first failure of
  // `progress` is kept for afterwards, and it is not called again.
  std::exception_ptr progressFailure;
  const auto showProgress = [&] {
    if (!progress || progressFailure) return;
    try {
      progress();
    } catch (...) {
      progressFailure = std::current_exception();
    }
  };
  DWORD shown = GetTickCount();
  HANDLE handles[] = {done.get()};
  for (;;) {
    SetCursor(wait);
    // Messages already looked at but left by a batch cut short count too.
    const DWORD woken = MsgWaitForMultipleObjectsEx(
        1, handles, progress ? kProgressInterval : INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0) break;
    if (woken == WAIT_FAILED) {
      WaitForSingleObject(done.get(), INFINITE);
      break;
    }
    // A steady stream of messages must keep neither the work's end nor its
    // progress waiting.
    const DWORD batchStart = GetTickCount();
    MSG message;
    while (GetTickCount() - batchStart < kProgressInterval &&
           PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit = message.wParam;
        continue;
      }
      // Aimed at a window that cannot act on it now, and unsafe to replay later.
      if (IsUserInput(message.message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (GetTickCount() - shown >= kProgressInterval) {
      showProgress();
      shown = GetTickCount();
    }
  }
  worker.join();
  working_ = false;
  showProgress();
  if (quit) PostQuitMessage(static_cast<int>(*quit));
  if (failure) std::rethrow_exception(failure);
  if (progressFailure) std::rethrow_exception(progressFailure);
}

int TApplication::ShowMessageBox(const std::wstring& text, const std::wstring& caption,
                                 UINT flags) {
  // Owned by the active window, which is disabled while the box is open.
  HWND owner = GetActiveWindow();
  if (!owner) owner = MainWindow();
  const SettlingBox settling;
  return messageBox_(owner, text, caption, flags);
}

void TApplication::ShowError(const char* message) noexcept {
  // Growing within the room reserved allocates nothing; the box copies its
  // text when it opens, so a failure shown while it is open may reuse it.
  errorText_.resize(kErrorTextRoom);
  errorText_.resize(ErrorBoxTextInto(message, errorText_.data(), kErrorTextRoom));
  try {
    ShowMessageBox(errorText_, title_, MB_OK | MB_ICONERROR);
  } catch (...) {
    // A box that cannot be shown leaves nothing more to try.
  }
}

void ShowStartFailure(const char* message, StartFailureBox box) noexcept {
  wchar_t text[1024];
  text[ErrorBoxTextInto(message, text, std::size(text) - 1)] = L'\0';
  box(nullptr, text, nullptr, MB_OK | MB_ICONERROR);
}

BusyScope::BusyScope(TApplication& application)
    : application_(application), previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}

BusyScope::~BusyScope() {
  SetCursor(previous_);
  application_.DiscardInputUntil(GetTickCount());
}

TFormBase::~TFormBase() {
  if (handle_) {
    SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
    DestroyWindow(handle_);
  }
}

void TFormBase::CreateFormWindow(const wchar_t* className, const std::wstring& caption,
                                 int clientWidth, int clientHeight) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  if (!GetClassInfoExW(application_.Instance(), className, &windowClass)) {
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = application_.Instance();
    windowClass.hIcon = LoadIconW(application_.Instance(), L"MAINICON");
    windowClass.hIconSm = static_cast<HICON>(LoadImageW(application_.Instance(), L"MAINICON",
                                                        IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                        GetSystemMetrics(SM_CYSMICON), 0));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = className;
    if (!RegisterClassExW(&windowClass))
      throw Exception("The main window class cannot be registered");
  }
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
  const UINT dpi = DpiForWindow(nullptr);
  RECT frame{0, 0, ScaleForDpi(clientWidth, dpi), ScaleForDpi(clientHeight, dpi)};
  AdjustWindowRectEx(&frame, style, FALSE, WS_EX_CONTROLPARENT);
  handle_ = CreateWindowExW(WS_EX_CONTROLPARENT, className, caption.c_str(), style, CW_USEDEFAULT,
                            CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top,
                            nullptr, nullptr, application_.Instance(), this);
  if (!handle_) throw Exception("The main window cannot be created");
}

LRESULT TFormBase::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SIZE:
      Layout();
      return 0;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      DpiChanged(HIWORD(wParam));
      SetWindowPos(handle_, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ACTIVATE:
      // Keep the focus where the user left it when the window was deactivated.
      if (LOWORD(wParam) == WA_INACTIVE) {
        const HWND focus = GetFocus();
        if (focus && IsChild(handle_, focus)) focusedControl_ = focus;
      } else if (focusedControl_ && IsWindow(focusedControl_)) {
        SetFocus(focusedControl_);
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(handle_, message, wParam, lParam);
  }
}

LRESULT CALLBACK TFormBase::WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                            LPARAM lParam) noexcept {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TFormBase*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    form->handle_ = window;
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TFormBase*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (!form) return DefWindowProcW(window, message, wParam, lParam);
  LRESULT result = 0;
  // Work on another thread still uses the window: it closes afterwards.
  if (message == WM_CLOSE && form->application_.Working()) return 0;
  try {
    result = form->HandleMessage(message, wParam, lParam);
  } catch (const std::exception& error) {
    form->application_.ShowException(error);
  } catch (...) {
    form->application_.ShowError("");
  }
  // The window's last message: after it the handle may soon name another
  // window, so the form, destroyed later, must not act on it.
  if (message == WM_NCDESTROY) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    form->handle_ = nullptr;
  }
  return result;
}

TPanel::TPanel(HWND parent, int id, const std::wstring& caption) {
  const HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(parent, GWLP_HINSTANCE));
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  if (!GetClassInfoExW(instance, L"TPanel", &windowClass)) {
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = WindowProcedure;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"TPanel";
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    if (!RegisterClassExW(&windowClass)) throw Exception("The panel class cannot be registered");
  }
  handle_ = CreateWindowExW(WS_EX_CONTROLPARENT, L"TPanel", caption.c_str(),
                            WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 0, 0, parent,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
  if (!handle_) throw Exception("The panel cannot be created");
}

LRESULT CALLBACK TPanel::WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                         LPARAM lParam) noexcept {
  switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
      // The form handles its controls' events.
      return SendMessageW(GetParent(window), message, wParam, lParam);
    case WM_PAINT: {
      PAINTSTRUCT paint;
      const HDC dc = BeginPaint(window, &paint);
      RECT client;
      GetClientRect(window, &client);
      DrawEdge(dc, &client, BDR_RAISEDINNER, BF_RECT);
      wchar_t caption[64];
      GetWindowTextW(window, caption, 64);
      const HGDIOBJ oldFont =
          SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(window, WM_GETFONT, 0, 0)));
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      DrawTextW(dc, caption, -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      SelectObject(dc, oldFont);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_SETFONT:
      SetPropW(window, L"VolmarinFont", reinterpret_cast<HANDLE>(wParam));
      if (LOWORD(lParam)) InvalidateRect(window, nullptr, TRUE);
      return 0;
    case WM_GETFONT:
      return reinterpret_cast<LRESULT>(GetPropW(window, L"VolmarinFont"));
    case WM_NCDESTROY:
      RemovePropW(window, L"VolmarinFont");
      break;
    default:
      break;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

TButton::TButton(HWND parent, int id, const std::wstring& caption) {
  handle_ = CreateWindowExW(
      0, L"BUTTON", caption.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 0, 0, 0, 0,
      parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
      reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(parent, GWLP_HINSTANCE)), nullptr);
  if (!handle_) throw Exception("The button cannot be created");
}

TCheckListBox::TCheckListBox(HWND parent, int id) {
  handle_ = CreateWindowExW(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_NOCOLUMNHEADER |
                                LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                            0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                            reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(parent, GWLP_HINSTANCE)),
                            nullptr);
  if (!handle_) throw Exception("The option list cannot be created");
  ListView_SetExtendedListViewStyle(handle_, LVS_EX_CHECKBOXES);
  LVCOLUMNW column{};
  column.mask = LVCF_WIDTH;
  column.cx = 100;
  ListView_InsertColumn(handle_, 0, &column);
}

void TCheckListBox::AddItem(const std::wstring& text) {
  LVITEMW item{};
  item.mask = LVIF_TEXT;
  item.iItem = Count();
  item.pszText = const_cast<wchar_t*>(text.c_str());
  if (ListView_InsertItem(handle_, &item) < 0) throw Exception("An option cannot be added");
  // The caret starts on the first item, as in any check list: the first
  // Space toggles it and the arrows move on from it.
  if (item.iItem == 0) ListView_SetItemState(handle_, 0, LVIS_FOCUSED, LVIS_FOCUSED);
}

int TCheckListBox::Count() const { return ListView_GetItemCount(handle_); }

bool TCheckListBox::Checked(int index) const { return ListView_GetCheckState(handle_, index) != 0; }

void TCheckListBox::SetChecked(int index, bool checked) {
  ListView_SetCheckState(handle_, index, checked ? TRUE : FALSE);
}

void TCheckListBox::FitColumn() {
  RECT client;
  GetClientRect(handle_, &client);
  ListView_SetColumnWidth(handle_, 0, client.right - client.left);
}

TMemo::TMemo(HWND parent, int id, const std::wstring& text) {
  handle_ = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", text.c_str(),
                            WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_HSCROLL | WS_VSCROLL |
                                ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | ES_NOHIDESEL,
                            0, 0, 0, 0, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                            reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(parent, GWLP_HINSTANCE)),
                            nullptr);
  if (!handle_) throw Exception("The log view cannot be created");
  // No limit of its own: a long log is never cut.
  SendMessageW(handle_, EM_SETLIMITTEXT, 0, 0);
  SetWindowSubclass(handle_, SubclassProcedure, 1, 0);
}

namespace {

// The log view a click is being handled in on this thread, if any.
thread_local HWND clickedLog = nullptr;

// The messages in which an edit control takes the focus for a click.
bool IsClick(UINT message) {
  return message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN || message == WM_MBUTTONDOWN ||
         message == WM_CONTEXTMENU;
}

}  // namespace

LRESULT CALLBACK TMemo::SubclassProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                          UINT_PTR, DWORD_PTR) noexcept {
  if (message == WM_GETDLGCODE) {
    // Tab moves on to the next control instead of typing a tab. Nor does Tab
    // select the whole log on the way in: the next key would replace it.
    const LRESULT code = DefSubclassProc(window, message, wParam, lParam) & ~DLGC_HASSETSEL;
    const MSG* pending = reinterpret_cast<const MSG*>(lParam);
    if (pending && pending->message == WM_KEYDOWN && pending->wParam == VK_TAB) {
      return code & ~(DLGC_WANTALLKEYS | DLGC_WANTTAB | DLGC_WANTMESSAGE);
    }
    return code & ~DLGC_WANTTAB;
  }
  if (IsClick(message)) {
    // A click brings the focus with the caret, or the selection, it makes.
    const HWND outer = std::exchange(clickedLog, window);
    const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
    clickedLog = outer;
    return result;
  }
  if (message == WM_SETFOCUS && clickedLog != window) {
    // The focus coming back by key or with the window selects nothing and
    // leaves the caret at the end, so that what is typed goes after every
    // line, whatever was selected when the focus left.
    const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
    const auto length = static_cast<WPARAM>(GetWindowTextLengthW(window));
    SendMessageW(window, EM_SETSEL, length, static_cast<LPARAM>(length));
    return result;
  }
  // A multi-line edit that believes it sits in a dialog closes its parent on
  // Esc; the parent here is the main window, and the log would be lost.
  if ((message == WM_KEYDOWN || message == WM_CHAR) && wParam == VK_ESCAPE) return 0;
  if (message == WM_NCDESTROY) RemoveWindowSubclass(window, SubclassProcedure, 1);
  return DefSubclassProc(window, message, wParam, lParam);
}

void TMemo::AppendLines(const std::wstring& lines) {
  if (lines.empty()) return;
  const auto length = static_cast<int>(SendMessageW(handle_, WM_GETTEXTLENGTH, 0, 0));
  // The text ends in a line break exactly when its last line starts at its
  // end; otherwise one goes first, so the new lines start on their own.
  const auto lastLine = static_cast<int>(SendMessageW(handle_, EM_GETLINECOUNT, 0, 0)) - 1;
  const auto lastLineStart = static_cast<int>(SendMessageW(handle_, EM_LINEINDEX, lastLine, 0));
  const std::wstring addition = lastLineStart == length ? lines : L"\r\n" + lines;
  SendMessageW(handle_, EM_SETSEL, length, length);
  SendMessageW(handle_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(addition.c_str()));
}

void TMemo::Clear() { SetWindowTextW(handle_, L""); }

std::wstring TMemo::Text() const {
  const int length = GetWindowTextLengthW(handle_);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  GetWindowTextW(handle_, text.data(), length + 1);
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace volmarin::ui
