#pragma once

#include <cstdint>
#include <optional>

#include "cleanup/Text.h"

namespace volmarin {

// Hex digits as a backup writes them: lower case.
inline constexpr TextView LowerHexDigits = u"0123456789abcdef";

// A byte as two digits, appended.
inline void AppendHexByte(Text& out, std::uint8_t byte) {
  out += LowerHexDigits[byte >> 4];
  out += LowerHexDigits[byte & 0xF];
}

// A lower-case hex digit's value, or -1.
inline int LowerHexDigit(char16_t unit) {
  if (unit >= u'0' && unit <= u'9') return unit - u'0';
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  return -1;
}

// The number that `digits` (eight at most) spell, each a lower-case hex
// digit, or of either case with `anyCase`; nothing when one is not.
inline std::optional<std::uint32_t> HexNumber(TextView digits, bool anyCase = false) {
  std::uint32_t number = 0;
  for (const char16_t unit : digits) {
    const int digit = LowerHexDigit(anyCase ? AsciiLower(unit) : unit);
    if (digit < 0) return std::nullopt;
    number = number << 4 | static_cast<std::uint32_t>(digit);
  }
  return number;
}

}  // namespace volmarin
