#pragma once

#include "ui/Platform.h"

namespace volmarin::ui {

// Brings up the application with its main form and runs it until the form
// closes. Whatever escapes is shown in the error box; the result is always 0.
template <typename Form>
int RunApplication(TApplication& application, Form*& mainForm) noexcept {
  try {
    application.Initialize();
    application.CreateForm(mainForm);
    application.Run();
  } catch (const std::exception& error) {
    application.ShowException(error);
  } catch (...) {
    application.ShowError("");
  }
  return 0;
}

// The same for the whole process: the application object is made inside
// the guard as well, and while it lives it is the process's.
template <typename Form>
int RunApplication(HINSTANCE instance, Form*& mainForm,
                   StartFailureBox box = ::MessageBoxW) noexcept {
  try {
    TApplication application(instance);
    SetApplication(&application);
    RunApplication(application, mainForm);
    SetApplication(nullptr);
  } catch (const std::exception& error) {
    ShowStartFailure(error.what(), box);
  } catch (...) {
    ShowStartFailure("", box);
  }
  return 0;
}

}  // namespace volmarin::ui
