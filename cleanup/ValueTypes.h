#pragma once

#include <cstdint>

#include "cleanup/Text.h"

namespace volmarin {

// The registry's value types, by the numbers it stores with each value.
inline constexpr std::uint32_t StringType = 1;        // REG_SZ
inline constexpr std::uint32_t ExpandStringType = 2;  // REG_EXPAND_SZ
inline constexpr std::uint32_t BinaryType = 3;        // REG_BINARY
inline constexpr std::uint32_t DwordType = 4;         // REG_DWORD
inline constexpr std::uint32_t LinkType = 6;          // REG_LINK
inline constexpr std::uint32_t MultiStringType = 7;   // REG_MULTI_SZ

// The types whose data is UTF-16 text.
inline constexpr bool IsStringType(std::uint32_t type) {
  return type == StringType || type == ExpandStringType || type == MultiStringType;
}

// A link key's value, of LinkType, that holds its target's path.
inline constexpr TextView LinkValueName = u"SymbolicLinkValue";

}  // namespace volmarin
