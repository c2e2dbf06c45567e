#include "ui/MainForm.h"
#include "ui/Startup.h"

// Arguments and the show state passed here are not used: the program has no
// options, and the show state is read from the start-up information.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  return volmarin::ui::RunApplication(instance, volmarin::ui::Form3);
}
