#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "ui/MainForm.h"

namespace volmarin::testing {

// The real main window, built in this process over the registry of this
// test's prefix, with every box it shows kept and answered (OK unless a
// test says otherwise).
class InProcessMainWindow {
 public:
  InProcessMainWindow() : application_(GetModuleHandleW(nullptr)) {
    ui::SetApplication(&application_);
    application_.ReplaceMessageBox(
        [this](HWND, const std::wstring& text, const std::wstring&, UINT) {
          boxes.push_back(text);
          return answer;
        });
    application_.Initialize();
    application_.CreateForm(ui::Form3);
  }
  InProcessMainWindow(const InProcessMainWindow&) = delete;
  InProcessMainWindow& operator=(const InProcessMainWindow&) = delete;
  ~InProcessMainWindow() {
    ui::Form3 = nullptr;  // the application owns the form and goes first
    ui::SetApplication(nullptr);
  }

  ui::TForm3& form() { return *ui::Form3; }

  // The text of every box shown, in turn, and how each is answered.
  std::vector<std::wstring> boxes;
  int answer = IDOK;

  // One confirmed clean-up with exactly these options ticked; the log after it.
  std::wstring CleanUp(std::initializer_list<int> options) {
    for (int option = 0; option < CleanupOptionCount; ++option) {
      form().clbOpts->SetChecked(option, false);
    }
    for (const int option : options) form().clbOpts->SetChecked(option, true);
    form().buttCleanClick();
    return form().Memo1->Text();
  }

 private:
  ui::TApplication application_;
};

}  // namespace volmarin::testing
