/*
 * Converts UTF-16 names and text to and from UTF-8, little-endian bytes and printable ASCII, and
 * formats numbers without printf. The two UTF-8 directions replace what they cannot convert with
 * U+FFFD and carry on, so neither reports an error. The byte conversions and the escaped form work
 * unit by unit instead, so unpaired surrogates come through them intact. All functions are free of
 * shared state.
 */
#include "cleanup/Text.h"

#include <bit>
#include <cstdint>
#include <charconv>
#include <cstring>

namespace volmarin {
namespace {

constexpr char16_t kReplacement = u'\uFFFD';

}  // namespace

std::size_t DecodeUtf8(std::string_view bytes, char16_t* out, std::size_t capacity) {
  std::size_t written = 0;
  // Stores a character whole or not at all, so a full buffer never ends in half a surrogate pair.
  // As written never exceeds capacity, the subtraction cannot wrap.
  const auto put = [&](char32_t cp) {
    const std::size_t units = cp < 0x10000 ? 1 : 2;
    if (capacity - written < units) return false;
    if (units == 1) {
      out[written++] = static_cast<char16_t>(cp);
    } else {
      // U+1F600 leaves 0xF600 here: the top ten bits, 0x3D, give 0xD83D and the low ten, 0x200,
      // give 0xDE00.
      cp -= 0x10000;
      out[written++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[written++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
    return true;
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    int length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    }
    // Length is still 0 for a byte that cannot start a sequence; a sequence cut off by the end of
    // the input fails here too, before the loop could read past it.
    bool valid = length > 0 && i + length <= bytes.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (valid && ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                  (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    // Stops at the first character that does not fit, so the output is always a prefix of the full
    // text.
    if (!put(valid ? cp : kReplacement)) break;
    // After a bad sequence only its first byte is skipped, and the next is tried as a new lead: E2
    // 82 41 gives U+FFFD twice, then "A".
    i += valid ? length : 1;
  }
  return written;
}

Text TextFromUtf8(std::string_view bytes) {
  // Never more units than bytes: one to three bytes make one, four make two.
  Text out(bytes.size(), u'\0');
  out.resize(DecodeUtf8(bytes, out.data(), out.size()));
  return out;
}

std::string Utf8FromText(TextView text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = text[i];
    // The bound is checked before the next unit is read, so a high surrogate at the very end
    // counts as unpaired.
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string EscapedText(TextView text) {
  std::string out;
  for (char16_t unit : text) {
    if (unit >= 0x20 && unit < 0x7F && unit != u'\\') {
      out.push_back(static_cast<char>(unit));
    } else if (unit == u'\\') {
      out += "\\\\";
    } else {
      out += "\\u" + FourHexDigits(unit, true);
    }
  }
  return out;
}

std::vector<std::uint8_t> Utf16LeBytes(TextView text) {
  std::vector<std::uint8_t> bytes(text.size() * 2);
  if constexpr (std::endian::native == std::endian::little) {
    // The units in memory are already the bytes: megabytes for a large
    // backup, copied at once.
    if (!text.empty()) std::memcpy(bytes.data(), text.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytes[2 * i] = static_cast<std::uint8_t>(text[i]);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
  }
  return bytes;
}

Text TextFromUtf16LeBytes(const std::uint8_t* bytes, std::size_t size) {
  Text text(size / 2, u'\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  }
  return text;
}

}  // namespace volmarin

namespace volmarin {

std::string PaddedDecimal(int value, int width) {
  char digits[16];
  // Widened before negating, since the lowest int has no positive counterpart in int.
  const long long magnitude = value < 0 ? -static_cast<long long>(value) : value;
  const char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  std::string padded = value < 0 ? "-" : "";
  // The sign counts towards the width but is already in place, so the zeros follow it: -5 at width
  // 3 gives "-05". A longer number is never cut.
  const std::ptrdiff_t length = end - digits + (value < 0 ? 1 : 0);
  if (length < width) padded.append(static_cast<std::size_t>(width - length), '0');
  padded.append(digits, static_cast<std::size_t>(end - digits));
  return padded;
}

std::string FourHexDigits(char16_t unit, bool upperCase) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  return {digits[unit >> 12 & 0xF], digits[unit >> 8 & 0xF], digits[unit >> 4 & 0xF],
          digits[unit & 0xF]};
}

}  // namespace volmarin
