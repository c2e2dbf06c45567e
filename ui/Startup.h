#pragma once

#include "ui/Platform.h"

namespace volmarin::ui {

// Brings up the application with its main form and runs it until the form
// closes. Whatever escapes is shown in the error box; the result is always 0.
template <typename Form>
int RunApplication(TApplication& application, Form*& mainForm) {
  try {
    application.Initialize();
    application.CreateForm(mainForm);
    application.Run();
  } catch (const std::exception& error) {
    application.ShowException(error);
  } catch (...) {
    try {
      throw Exception("");
    } catch (const std::exception& error) {
      application.ShowException(error);
    }
  }
  return 0;
}

}  // namespace volmarin::ui
