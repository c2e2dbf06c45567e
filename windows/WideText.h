#pragma once

#include <string>
#include <string_view>

#include "cleanup/Text.h"

namespace volmarin {

// The system's wide text is UTF-16 code units, as Text is: they pass
// unchanged both ways, so that a name reaches the system exactly as it was
// read, unpaired surrogates and all.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

inline std::wstring WideFromText(TextView text) {
  return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

inline Text TextFromWide(std::wstring_view text) {
  return Text(reinterpret_cast<const char16_t*>(text.data()), text.size());
}

}  // namespace volmarin
