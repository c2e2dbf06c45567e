#pragma once

#include <windows.h>

namespace volmarin {

// A function looked up at run time, for one that not every Windows the
// programs run on exports, or a library loaded only when needed; null when
// the module or the function is missing.
template <typename Pointer>
Pointer LoadedFunction(HMODULE module, const char* name) {
  return module ? reinterpret_cast<Pointer>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                : nullptr;
}

}  // namespace volmarin
