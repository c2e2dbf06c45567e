#include "cleanup/RegFile.h"

#include <string>
#include <utility>

#include "cleanup/ResultLog.h"

namespace volmarin {
namespace {

constexpr std::uint32_t kString = 1;  // REG_SZ
constexpr std::uint32_t kExpandString = 2;
constexpr std::uint32_t kBinary = 3;
constexpr std::uint32_t kDword = 4;
constexpr std::uint32_t kMultiString = 7;
constexpr std::size_t kWrapWidth = 80;
constexpr TextView kRoot = u"HKEY_CURRENT_USER\\";
constexpr TextView kEnd = u"\r\n";

bool IsStringType(std::uint32_t type) {
  return type == kString || type == kExpandString || type == kMultiString;
}

Text UnitsOf(const std::vector<std::uint8_t>& data) {
  return TextFromUtf16LeBytes(data.data(), data.size());
}

// Text that the quoted form carries exactly: whole units, one 0 at the end
// and none before it, every surrogate paired.
bool IsWellFormedString(const std::vector<std::uint8_t>& data) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const Text units = UnitsOf(data);
  if (units.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < units.size(); ++i) {
    if (units[i] == 0) return false;
    if (IsHighSurrogate(units[i])) {
      if (i + 2 >= units.size() || !IsLowSurrogate(units[i + 1])) return false;
      ++i;
    } else if (IsLowSurrogate(units[i])) {
      return false;
    }
  }
  return true;
}

// How the importer treats string data written as hex: unless the last whole
// unit is a 0, it adds one, and an odd last byte comes back as 0; one lone
// byte defeats it.
enum class StringRestore { Exact, ZeroAdded, OddByteLost, Impossible };

StringRestore HowStringRestores(const std::vector<std::uint8_t>& data) {
  if (data.empty()) return StringRestore::Exact;
  if (data.size() == 1) return StringRestore::Impossible;
  const std::size_t last = (data.size() / 2 - 1) * 2;
  if (data[last] == 0 && data[last + 1] == 0) return StringRestore::Exact;
  return data.size() % 2 == 0 ? StringRestore::ZeroAdded : StringRestore::OddByteLost;
}

// Inside quotes only these four escapes are read back.
Text Quoted(TextView text) {
  Text quoted(1, u'"');
  for (const char16_t unit : text) {
    switch (unit) {
      case u'\\':
        quoted += u"\\\\";
        break;
      case u'"':
        quoted += u"\\\"";
        break;
      case u'\n':
        quoted += u"\\n";
        break;
      case u'\r':
        quoted += u"\\r";
        break;
      default:
        quoted += unit;
    }
  }
  quoted += u'"';
  return quoted;
}

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

// Lower-case hex digits, at least `digits` of them, appended in place.
void AppendHex(Text& out, std::uint32_t number, int digits = 0) {
  char16_t reversed[8];
  int count = 0;
  do {
    reversed[count++] = kHexDigits[number & 0xF];
    number >>= 4;
  } while (number != 0);
  if (count < digits) out.append(static_cast<std::size_t>(digits - count), u'0');
  while (count > 0) out += reversed[--count];
}

class Writer {
 public:
  Writer() {
    out_ += u"Windows Registry Editor Version 5.00";
    out_ += kEnd;
    out_ += kEnd;
    Comment(u"Ombrelith settings that Volmarin saved before it deleted them.");
    Comment(
        u"To put them back, double-click this file, or run reg import with its name in quotes.");
  }

  void Key(const Text& storedPath) {
    out_ += kEnd;
    out_ += u'[';
    out_ += kRoot;
    out_ += storedPath;
    out_ += u']';
    out_ += kEnd;
  }

  void Value(const NamedValue& value, const Text& keyPath) {
    if (value.name.find(u'\0') != Text::npos) {
      Comment(u"Not in this file: the value \"" + VisibleText(value.name) + u"\" of \"" +
              VisibleText(keyPath) + u"\": a name holding a NUL cannot be written here.");
      return;
    }
    const StringRestore restore =
        IsStringType(value.type) ? HowStringRestores(value.data) : StringRestore::Exact;
    if (restore == StringRestore::Impossible) {
      Comment(u"Not in this file: the value \"" + VisibleText(value.name) + u"\" of \"" +
              VisibleText(keyPath) +
              u"\": one lone byte of text is more than the registry editor can read back.");
      return;
    }
    if (restore == StringRestore::ZeroAdded) {
      Comment(u"Restores with one 0 character added: the value \"" + VisibleText(value.name) +
              u"\" of \"" + VisibleText(keyPath) + u"\", whose text does not end in one.");
    } else if (restore == StringRestore::OddByteLost) {
      Comment(u"Restores with its odd last byte as 0 and one 0 character added: the value \"" +
              VisibleText(value.name) + u"\" of \"" + VisibleText(keyPath) +
              u"\", whose text has an odd number of bytes and does not end in a 0 character.");
    }
    const std::size_t lineStart = out_.size();
    out_ += value.name.empty() ? Text(u"@") : Quoted(value.name);
    out_ += u'=';
    if (value.type == kString && IsWellFormedString(value.data)) {
      const Text units = UnitsOf(value.data);
      out_ += Quoted(TextView(units).substr(0, units.size() - 1));
    } else if (value.type == kDword && value.data.size() == 4) {
      const std::uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                   (static_cast<std::uint32_t>(value.data[3]) << 24);
      out_ += u"dword:";
      AppendHex(out_, number, 8);
    } else {
      if (value.type == kBinary) {
        out_ += u"hex:";
      } else {
        out_ += u"hex(";
        AppendHex(out_, value.type);
        out_ += u"):";
      }
      Bytes(value.data, lineStart);
    }
    out_ += kEnd;
  }

  void Comment(const Text& text) {
    out_ += u"; ";
    out_ += text;
    out_ += kEnd;
  }

  Text Take() { return std::move(out_); }

 private:
  // Comma-separated pairs of hex digits, continued after a comma with a
  // backslash where a line grows long.
  void Bytes(const std::vector<std::uint8_t>& data, std::size_t lineStart) {
    std::size_t column = out_.size() - lineStart;
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i > 0) {
        out_ += u',';
        ++column;
        if (column + 3 > kWrapWidth) {
          out_ += u"\\\r\n  ";
          column = 2;
        }
      }
      out_ += kHexDigits[data[i] >> 4];
      out_ += kHexDigits[data[i] & 0xF];
      column += 2;
    }
  }

  Text out_;
};

bool CannotBeAKeyName(TextView name) {
  return name.find_first_of(TextView(u"\r\n\0", 3)) != TextView::npos;
}

Text CountOfKeysBelow(std::size_t count) {
  if (count == 0) return {};
  return u" and the " + TextFromUtf8(std::to_string(count)) + (count == 1 ? u" key" : u" keys") +
         u" below it";
}

void WriteTree(Writer& writer, const std::vector<SelectedKey>& keys) {
  // A key that cannot be written takes its whole subtree with it: every
  // path below holds its name.
  std::vector<bool> left(keys.size(), false);
  std::vector<std::size_t> below(keys.size(), 0);
  for (std::size_t i = keys.size(); i-- > 0;) {
    if (keys[i].parent != SelectedKey::NoParent) below[keys[i].parent] += below[i] + 1;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const SelectedKey& key = keys[i];
    const bool parentLeft = key.parent != SelectedKey::NoParent && left[key.parent];
    if (parentLeft) {
      left[i] = true;
      continue;
    }
    const std::size_t separator = key.storedPath.rfind(u'\\');
    const TextView ownName = TextView(key.storedPath).substr(separator + 1);
    if (CannotBeAKeyName(ownName)) {
      left[i] = true;
      writer.Comment(u"Not in this file: the key \"" + VisibleText(key.path) + u"\"" +
                     CountOfKeysBelow(below[i]) +
                     u": a name holding a line break or a NUL cannot be written here.");
      continue;
    }
    if (key.isLink) {
      writer.Comment(u"Not in this file: the key \"" + VisibleText(key.path) +
                     u"\", a symbolic link to \"" + VisibleText(key.linkTarget) +
                     u"\": a restore cannot make links.");
      continue;
    }
    writer.Key(key.storedPath);
    for (const NamedValue& value : key.values) writer.Value(value, key.path);
  }
}

}  // namespace

Text RegFileText(const Selection& selection) {
  Writer writer;
  for (const SelectedOption& option : selection.options) WriteTree(writer, option.keys);
  // The values of the Settings key, whichever options chose them, together.
  bool settingsWritten = false;
  for (const SelectedOption& option : selection.options) {
    for (const SelectedValue& value : option.values) {
      if (!std::exchange(settingsWritten, true)) writer.Key(selection.settingsStoredPath);
      writer.Value(value.stored, Text(SettingsPath));
    }
  }
  return writer.Take();
}

std::vector<std::uint8_t> RegFileBytes(TextView text) {
  Text marked(1, u'\uFEFF');  // the byte order mark
  marked += text;
  return Utf16LeBytes(marked);
}

}  // namespace volmarin
