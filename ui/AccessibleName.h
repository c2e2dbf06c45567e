#pragma once

#include <windows.h>

#include <string>

namespace volmarin::ui {

// Gives a control the name that screen readers and other accessibility
// tools read for it, without changing what it shows: asked for its
// accessible object, it answers with the system's standard one for it,
// under that name. For a control whose window text is not its name (an edit
// control's is its content; a list view has none). Without it, the control
// works as before, only unnamed.
void SetAccessibleName(HWND control, const std::wstring& name);

}  // namespace volmarin::ui
