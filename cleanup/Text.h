#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace volmarin {

// Registry names as the registry stores them: UTF-16 code units, kept
// unchanged so that any name, even one with an unpaired surrogate, is
// deleted and reported by exactly its own name.
using Text = std::u16string;
using TextView = std::u16string_view;

// Decodes UTF-8 (as in exception messages); each invalid byte becomes U+FFFD.
Text TextFromUtf8(std::string_view bytes);
// The same into `out`, allocating nothing, for a handler that must not
// throw: the units written, up to `capacity`; what does not fit is left out.
std::size_t DecodeUtf8(std::string_view bytes, char16_t* out, std::size_t capacity);

// Encodes for diagnostics; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromText(TextView text);

// Printable ASCII stays, everything else becomes \uXXXX: exact and readable.
std::string EscapedText(TextView text);

// `value` in decimal, zero-padded to `width` digits (a minus sign counts as
// one), as "%0*d" would give it: no printf, whose formatter alone would be
// a twentieth of the programs.
std::string PaddedDecimal(int value, int width);
// A code unit as four hex digits.
std::string FourHexDigits(char16_t unit, bool upperCase);

inline bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// ASCII letters in lower case, every other unit as it is: for the program's
// own words (commands, flags, hex digits), never for registry names.
inline char16_t AsciiLower(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}
inline Text AsciiLowered(TextView text) {
  Text lower(text);
  for (char16_t& unit : lower) unit = AsciiLower(unit);
  return lower;
}

// The code units as the registry stores text data: UTF-16 little-endian,
// with nothing added. Decoding drops an odd last byte.
std::vector<std::uint8_t> Utf16LeBytes(TextView text);
Text TextFromUtf16LeBytes(const std::uint8_t* bytes, std::size_t size);

}  // namespace volmarin
