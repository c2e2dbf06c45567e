#pragma once

// A small class layer over the Windows API: an application object, a form
// that hosts a window class, and the few standard controls the program uses.

#include <windows.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "windows/UniqueHandle.h"

namespace volmarin::ui {

// A failure with a message, as the program shows it in its error box.
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int ScaleForDpi(int pixelsAt96, UINT dpi);

// The box that tells why the application itself could not be made.
using StartFailureBox = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
// Shows a failure's message (UTF-8) in `box`, captioned by the system, with
// no memory but the stack's: nothing else is there yet to show it.
void ShowStartFailure(const char* message, StartFailureBox box) noexcept;

// The application's title from its executable's path: the file name cut at
// its first ".", every letter after the first in lower case.
std::wstring ApplicationTitle(std::wstring_view executablePath);

// The error box's text for a message: a full stop is added unless the text is
// empty or ends in a character that sorts at or before ".".
std::wstring ErrorBoxText(std::wstring_view message);
inline bool TakesAFullStop(std::wstring_view message) {
  return !message.empty() && static_cast<unsigned>(message.back()) > static_cast<unsigned>(L'.');
}
UINT DpiForWindow(HWND window);

class TControl {
 public:
  TControl() = default;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  virtual ~TControl() = default;

  HWND Handle() const { return handle_; }
  void SetFont(HFONT font);

 protected:
  HWND handle_ = nullptr;
};

// The application: window class registration, the message loop, and the
// boxes it shows. One per process.
class TApplication {
 public:
  using MessageBoxFunction =
      std::function<int(HWND, const std::wstring&, const std::wstring&, UINT)>;
  // Reads the next message as GetMessageW does: 0 for WM_QUIT, -1 on failure.
  using MessageReader = std::function<BOOL(MSG&)>;

  explicit TApplication(HINSTANCE instance);

  void Initialize();
  // Constructs the main form; `slot` is set before construction, as the
  // form's controls may refer to it, and reset if construction fails.
  template <typename Form>
  void CreateForm(Form*& slot) {
    void* storage = ::operator new(sizeof(Form));
    slot = static_cast<Form*>(storage);
    try {
      new (storage) Form(*this);
    } catch (...) {
      slot = nullptr;
      ::operator delete(storage);
      throw;
    }
    if (!mainForm_) mainForm_.reset(slot);
  }
  // Shows the main form as the process was asked to, then runs until it
  // closes. A failure to read the next message is an exception.
  void Run();

  // Keys and clicks made up to `tick` (a GetTickCount value) are dropped
  // when the message loop reaches them.
  void DiscardInputUntil(DWORD tick) { discardInputUntil_ = tick; }

  // Runs `work` on a thread of its own while this one goes on answering the
  // window's messages (painting, the system's questions), the main window
  // disabled as under a modal box and the wait cursor over it; then what
  // `work` threw is thrown here. Keys and clicks meanwhile are dropped, and
  // a WM_QUIT is kept for the message loop.
  void WorkWhileAnswering(const std::function<void()>& work);
  // The same with the main window left enabled, so that it shows the work
  // going on: `progress` runs on this thread at least every
  // kProgressInterval while `work` runs, and once more when it has ended.
  // What `work`, else `progress`, threw is thrown here.
  void WorkShowingProgress(const std::function<void()>& work,
                           const std::function<void()>& progress);
  static constexpr DWORD kProgressInterval = 100;  // milliseconds
  bool Working() const { return working_; }

  // A modal box that ignores input made before it showed and during its
  // first moments, so that only what the user did while seeing it answers.
  int ShowMessageBox(const std::wstring& text, const std::wstring& caption, UINT flags);
  // The error box for a failure's message (UTF-8), for the handlers that
  // catch what escapes: its text goes into room made with the application,
  // so that showing it allocates nothing and cannot fail in turn. A message
  // longer than the room is cut.
  void ShowError(const char* message) noexcept;
  void ShowException(const std::exception& error) noexcept { ShowError(error.what()); }

  HINSTANCE Instance() const { return instance_; }
  const std::wstring& Title() const { return title_; }
  HWND MainWindow() const;
  void ReplaceMessageBox(MessageBoxFunction function) { messageBox_ = std::move(function); }
  void ReplaceMessageReader(MessageReader function) { readMessage_ = std::move(function); }

 private:
  bool Discards(const MSG& message);
  void RunAside(const std::function<void()>& work, const std::function<void()>& progress);

  HINSTANCE instance_;
  std::wstring title_;
  std::unique_ptr<class TFormBase> mainForm_;
  MessageBoxFunction messageBox_;
  MessageReader readMessage_;
  std::optional<DWORD> discardInputUntil_;
  bool working_ = false;
  std::wstring errorText_;  // the error box's text, its room made in advance
};

// The application object of this process.
TApplication& Application();
void SetApplication(TApplication* application);

// A top-level window whose messages go to member handlers. No exception ever
// leaves the window procedure: one that escapes a handler is shown in the
// error box and the program goes on.
class TFormBase : public TControl {
 public:
  explicit TFormBase(TApplication& application) : application_(application) {}
  ~TFormBase() override;

 protected:
  void CreateFormWindow(const wchar_t* className, const std::wstring& caption, int clientWidth,
                        int clientHeight);
  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);
  virtual void Layout() {}
  virtual void DpiChanged(UINT) {}
  // The control that has the focus when the form is activated again.
  void SetFocusedControl(HWND control) { focusedControl_ = control; }
  TApplication& application_;

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam) noexcept;
  HWND focusedControl_ = nullptr;
};

// A raised panel that hosts child controls and passes their notifications on
// to its parent.
class TPanel final : public TControl {
 public:
  TPanel(HWND parent, int id, const std::wstring& caption);

 private:
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam) noexcept;
};

class TButton final : public TControl {
 public:
  TButton(HWND parent, int id, const std::wstring& caption);
};

// Work that keeps the window from reading its input: the wait cursor shows
// meanwhile, and the keys and clicks queued up to its end are dropped. They
// were aimed at a window that could not answer; replayed afterwards they
// could press or confirm something the user never saw.
class BusyScope {
 public:
  explicit BusyScope(TApplication& application);
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
  ~BusyScope();

 private:
  TApplication& application_;
  HCURSOR previous_;
};

// A list of items, each with a check box, on the standard list-view control.
class TCheckListBox final : public TControl {
 public:
  TCheckListBox(HWND parent, int id);
  void AddItem(const std::wstring& text);
  int Count() const;
  bool Checked(int index) const;
  void SetChecked(int index, bool checked);
  void FitColumn();
};

// A multi-line edit control used as a log: lines go at the very end, each on
// a line of its own, whatever the caret position and whatever was typed, and
// the caret is left after them. The focus coming in by key or with the
// window's activation puts the caret at the end, selecting nothing; a click
// puts it where it points.
class TMemo final : public TControl {
 public:
  TMemo(HWND parent, int id, const std::wstring& text);
  // Lines already joined, each followed by CR LF, added in one go.
  void AppendLines(const std::wstring& lines);
  void Clear();
  std::wstring Text() const;

 private:
  static LRESULT CALLBACK SubclassProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                                            UINT_PTR id, DWORD_PTR data) noexcept;
};

}  // namespace volmarin::ui
