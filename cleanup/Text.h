#pragma once

#include <string>
#include <string_view>

namespace volmarin {

// Registry names as the registry stores them: UTF-16 code units, kept
// unchanged so that any name, even one with an unpaired surrogate, is
// deleted and reported by exactly its own name.
using Text = std::u16string;
using TextView = std::u16string_view;

// Decodes UTF-8 (as in exception messages); each invalid byte becomes U+FFFD.
Text TextFromUtf8(std::string_view bytes);

// Encodes for diagnostics; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromText(TextView text);

// Printable ASCII stays, everything else becomes \uXXXX: exact and readable.
std::string EscapedText(TextView text);

}  // namespace volmarin
