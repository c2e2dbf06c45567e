#pragma once

#include <cstdint>
#include <vector>

#include "cleanup/Selection.h"

namespace volmarin {

// The registry editor's text file (version 5.00) that puts back everything
// the selection holds, exactly: every key in its stored casing with every
// value's name, type and bytes, under HKEY_CURRENT_USER. What the format
// cannot carry (a name holding a line break or a NUL, a link, one byte of
// text) is left out, and text that does not end in a 0 character comes back
// with one added; a comment line names each such item and what a restore
// does with it. Nothing in the file deletes anything.
Text RegFileText(const Selection& selection);

// The file's bytes: UTF-16LE after a byte order mark.
std::vector<std::uint8_t> RegFileBytes(TextView text);

}  // namespace volmarin
