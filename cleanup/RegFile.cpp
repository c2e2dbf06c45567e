/*
 * Turns a snapshot of registry keys and values into the text of a .reg file. What reg import can
 * read becomes key and value lines, what it would lose goes into records that it takes for
 * comments, and a value it would alter gets both. The calls have an order: a tree is begun, its
 * keys are added parents first, the Settings values follow after all trees, and the closing record
 * comes last. Text gathers in one buffer, which a drain can empty along the way, so the text taken
 * at the end may be only the rest.
 */
#include "cleanup/RegFile.h"

#include <algorithm>
#include <string>
#include <utility>

#include "cleanup/HexDigits.h"
#include "cleanup/ProductWords.h"
#include "cleanup/ResultLog.h"
#include "cleanup/ValueTypes.h"

namespace volmarin {
namespace {

constexpr std::size_t kWrapWidth = 80;
constexpr std::size_t kRecordWidth = 200;  // characters of a record on one line
constexpr TextView kEnd = u"\r\n";
constexpr TextView kRestoredByVolmarin = u" Volmarin's restore puts it back exactly.";

Text UnitsOf(const std::vector<std::uint8_t>& data) {
  return TextFromUtf16LeBytes(data.data(), data.size());
}

// Text that the quoted form carries exactly: whole units, one 0 at the end
// and none before it, every surrogate paired.
bool IsWellFormedString(const std::vector<std::uint8_t>& data) {
  // No bytes at all fails here too, so such text is written as hex and stays distinct from an
  // empty string, whose two bytes 00 00 pass.
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  const Text units = UnitsOf(data);
  if (units.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < units.size(); ++i) {
    if (units[i] == 0) return false;
    if (IsHighSurrogate(units[i])) {
      // D83D DE00 0000 passes: the pair is taken in one step, so its low half is never met alone
      // and refused.
      if (i + 2 >= units.size() || !IsLowSurrogate(units[i + 1])) return false;
      ++i;
    } else if (IsLowSurrogate(units[i])) {
      return false;
    }
  }
  return true;
}

// How the importer treats string data written as hex: unless the last whole
// unit is a 0, it adds one; data of an odd size comes back with bytes at its
// end that were never written; one lone byte crashes it.
enum class StringRestore { Exact, ZeroAdded, OddSize, Impossible };

StringRestore HowStringRestores(const std::vector<std::uint8_t>& data) {
  if (data.empty()) return StringRestore::Exact;
  if (data.size() == 1) return StringRestore::Impossible;
  if (data.size() % 2 != 0) return StringRestore::OddSize;
  // At least two bytes, an even number, are left here, so the last unit is whole: 41 00 gives
  // ZeroAdded, 41 00 00 00 gives Exact.
  const std::size_t last = data.size() - 2;
  return data[last] == 0 && data[last + 1] == 0 ? StringRestore::Exact : StringRestore::ZeroAdded;
}

// Inside quotes only the shared escapes, which the reader reads back.
Text Quoted(TextView text) {
  Text quoted(1, u'"');
  for (const char16_t unit : text) {
    const auto escape = std::find_if(QuotedEscapes.begin(), QuotedEscapes.end(),
                                     [unit](const QuotedEscape& e) { return e.unit == unit; });
    if (escape == QuotedEscapes.end()) {
      quoted += unit;
    } else {
      quoted += u'\\';
      quoted += escape->letter;
    }
  }
  quoted += u'"';
  return quoted;
}

// Lower-case hex digits, at least `digits` of them, appended in place.
void AppendHex(Text& out, std::uint32_t number, int digits = 0) {
  // Eight digits hold any 32-bit number. They are found lowest first and turned round at the end:
  // 0x2710 with 8 asked for gives four zeros, then 2710.
  char16_t reversed[8];
  int count = 0;
  do {
    reversed[count++] = LowerHexDigits[number & 0xF];
    number >>= 4;
  } while (number != 0);
  if (count < digits) out.append(static_cast<std::size_t>(digits - count), u'0');
  while (count > 0) out += reversed[--count];
}

// A record's fields: names as 4 hex digits per unit, data as 2 per byte.
void AppendUnits(Text& out, TextView units) {
  if (units.empty()) out += u'-';
  for (const char16_t unit : units) AppendHex(out, unit, 4);
}

void AppendBytes(Text& out, const std::vector<std::uint8_t>& data) {
  if (data.empty()) out += u'-';
  for (const std::uint8_t byte : data) AppendHexByte(out, byte);
}

Text Number(std::size_t number) { return TextFromUtf8(std::to_string(number)); }

bool CannotBeAKeyName(TextView name) {
  // The length is given because NUL is one of the characters looked for; without it the view would
  // end before the NUL.
  return name.find_first_of(TextView(u"\r\n\0", 3)) != TextView::npos;
}

// A key line holding such a name reads as a step along the path.
bool IsDotsAlone(TextView name) { return name == u"." || name == u".."; }

TextView OwnName(const Text& storedPath) {
  return TextView(storedPath).substr(storedPath.rfind(u'\\') + 1);
}

// A key as a comment names it: by its path, or by its own name where the
// path is longer than a line should be.
Text KeyInComment(const SnapshotKey& key) {
  if (key.path.size() <= MaxRegistryPathLength) return u"\"" + VisibleText(key.path) + u"\"";
  return u"\"" + VisibleText(OwnName(key.path)) + u"\", below the key before,";
}

Text ValueInComment(const NamedValue& value, const Text& keyPath) {
  return u"the value \"" + VisibleText(value.name) + u"\" of \"" + VisibleText(keyPath) + u"\"";
}

}  // namespace

RegFileWriter::RegFileWriter(SavedBefore savedBefore) {
  out_ += RegFileHeader;
  out_ += kEnd;
  out_ += kEnd;
  out_ += savedBefore == SavedBefore::Deleting ? BackupSignature : RestoreBackupSignature;
  out_ += kEnd;
  Comment(u"To put them back, double-click this file, or run reg import with its name in quotes.");
  Comment(
      u"What those cannot put back is in the lines beginning \";@volmarin\"; Volmarin's restore "
      u"puts back everything.");
}

// Judges by name and length alone, while StartKey also keeps links and keys below a recorded key
// out of the lines. The root's prefix uses up 18 characters of the limit.
bool RegFileWriter::FitsAKeyLine(TextView storedPath) {
  const TextView ownName = storedPath.substr(storedPath.rfind(u'\\') + 1);
  return !CannotBeAKeyName(ownName) && !IsDotsAlone(ownName) &&
         RootPrefix.size() + storedPath.size() <= MaxRegistryPathLength;
}

// Parent numbers count within one tree, so the entries of the tree before must go. lastDepth_
// stays, since a record counts its steps from the key written last, whichever tree that was in.
void RegFileWriter::BeginTree() { tree_.clear(); }

void RegFileWriter::AddKey(const SnapshotKey& key) {
  StartKey(key);
  for (const NamedValue& value : key.values) AddValue(value);
}

void RegFileWriter::AddValue(const NamedValue& value) {
  Value(value, keyPath_, keyInRecords_);
  DrainIfLarge();
}

void RegFileWriter::StartKey(const SnapshotKey& key) {
  ++keys_;
  keyPath_ = key.path;
  keyInRecords_ = false;
  // tree_ has one entry for each key so far, in order, so a parent is found only if it was added
  // first. A key with no parent here gets its depth from its path, which must be at least as long
  // as BasePath: Settings is 1, Settings\A is 2.
  const bool hasParent = key.parent != SnapshotKey::NoParent && key.parent < tree_.size();
  std::size_t depth = 1;
  if (hasParent) {
    depth = tree_[key.parent].depth + 1;
  } else {
    const TextView below = TextView(key.storedPath).substr(BasePath.size());
    for (const char16_t unit : below) depth += unit == u'\\';
  }
  const bool parentInRecords = hasParent && tree_[key.parent].inRecords;
  const TextView ownName = OwnName(key.storedPath);
  Text why;
  // Tested first: below a key that has no line of its own no key gets one, however plain its name.
  if (parentInRecords) {
    why = u"Not restored by reg import, which cannot reach it: the key " + KeyInComment(key) +
          u" with its values, below a key it cannot write.";
  } else if (key.isLink) {
    why = u"Not restored by reg import, which cannot make links: the key " + KeyInComment(key) +
          u", a symbolic link to \"" + VisibleText(key.linkTarget) + u"\".";
  } else if (CannotBeAKeyName(ownName)) {
    why = u"Not restored by reg import: the key " + KeyInComment(key) +
          u" with its values and every key below it, as a name holding a line break or a NUL "
          u"cannot be written in its lines.";
  } else if (IsDotsAlone(ownName)) {
    why = u"Not restored by reg import: the key " + KeyInComment(key) +
          u" with its values and every key below it, as a name of dots alone would read as a "
          u"step along the path in its lines.";
  } else if (RootPrefix.size() + key.storedPath.size() > MaxRegistryPathLength) {
    // Given a line for it, reg import makes a key of a name cut short instead.
    why =
        u"Not restored by reg import, which cannot make a key whose path is longer than "
        u"32,767 characters: the key " +
        KeyInComment(key) + u" with its values and every key below it.";
  }
  // Added for recorded keys too, so that later parent numbers still match and the keys below go
  // into records as well.
  tree_.push_back({depth, !why.empty()});
  if (why.empty()) {
    KeyLine(key.storedPath);
    lastDepth_ = depth;
    DrainIfLarge();
    return;
  }
  keyInRecords_ = true;
  if (key.isLink && key.linkTarget.empty()) {
    Comment(u"Not restored: the key " + KeyInComment(key) +
            u", a symbolic link whose target could not be read.");
    return;
  }
  Comment(why + Text(kRestoredByVolmarin));
  Text record(key.isLink ? u"link " : u"key ");
  // How many levels to go up from the key written last before stepping down to this name: from
  // depth 3 to a key at depth 2 it is 3 + 1 - 2 = 2, and for a child of the last key 0. A depth
  // above lastDepth_ + 1 would wrap the unsigned result.
  record += Number(lastDepth_ + 1 - depth);
  record += u' ';
  AppendUnits(record, ownName);
  if (key.isLink) {
    record += u' ';
    AppendUnits(record, key.linkTarget);
  }
  Record(std::move(record));
  lastDepth_ = depth;
}

void RegFileWriter::AddSettingsValue(const Text& settingsStoredPath, const NamedValue& value) {
  // The key line is written once, and a value line belongs to the last key line above it, so no
  // tree may be added between these calls. Settings lies right below the product's key, hence
  // depth 1.
  if (!std::exchange(settingsWritten_, true)) {
    ++keys_;
    KeyLine(settingsStoredPath);
    lastDepth_ = 1;
  }
  Value(value, Text(SettingsPath), false);
  DrainIfLarge();
}

// Must come last, as it states the totals: 3 keys and 12 values give "end 3 12".
void RegFileWriter::Finish() { Record(u"end " + Number(keys_) + u' ' + Number(values_)); }

Text RegFileWriter::TakeText() { return std::exchange(out_, Text()); }

void RegFileWriter::DrainPast(std::size_t units, std::function<void(Text&)> drain) {
  drainPast_ = units;
  drain_ = std::move(drain);
}

// With no drain set, the buffer grows until TakeText. A position in out_ taken before this call
// may no longer hold after it.
void RegFileWriter::DrainIfLarge() {
  if (drain_ && out_.size() > drainPast_) {
    drain_(out_);
    out_.clear();
  }
}

void RegFileWriter::KeyLine(const Text& storedPath) {
  out_ += kEnd;
  out_ += u'[';
  out_ += RootPrefix;
  out_ += storedPath;
  out_ += u']';
  out_ += kEnd;
}

void RegFileWriter::Value(const NamedValue& value, const Text& keyPath, bool inRecords) {
  ++values_;
  // A value whose key is in records gets a record only, since a line would fall under whichever
  // key line stands above it. The cases below drop the line where the importer cannot take it, and
  // add a record where it would change the data.
  bool lineToo = !inRecords;
  bool recordToo = inRecords;
  if (!inRecords && value.name.find(u'\0') != Text::npos) {
    Comment(u"Not restored by reg import: " + ValueInComment(value, keyPath) +
            u", as a name holding a NUL cannot be written in its lines." +
            Text(kRestoredByVolmarin));
    lineToo = false;
    recordToo = true;
  } else if (!inRecords && IsStringType(value.type)) {
    switch (HowStringRestores(value.data)) {
      case StringRestore::Exact:
        break;
      case StringRestore::Impossible:
        Comment(u"Not restored by reg import, which one lone byte of text makes fail: " +
                ValueInComment(value, keyPath) + u"." + Text(kRestoredByVolmarin));
        lineToo = false;
        recordToo = true;
        break;
      case StringRestore::ZeroAdded:
        Comment(u"Restored by reg import with one 0 character added: " +
                ValueInComment(value, keyPath) + u", whose text does not end in one." +
                Text(kRestoredByVolmarin));
        recordToo = true;
        break;
      case StringRestore::OddSize:
        Comment(
            u"Not restored as it was by reg import, which gives text of an odd number of "
            u"bytes other bytes at its end: " +
            ValueInComment(value, keyPath) + u"." + Text(kRestoredByVolmarin));
        recordToo = true;
        break;
    }
  }
  if (lineToo) {
    const std::size_t lineStart = out_.size();
    out_ += value.name.empty() ? Text(u"@") : Quoted(value.name);
    out_ += u'=';
    // The quoted form leaves out the closing 0, so 41 00 00 00 becomes "A". Text of this type that
    // is not well formed goes on to the hex form.
    if (value.type == StringType && IsWellFormedString(value.data)) {
      const Text units = UnitsOf(value.data);
      out_ += Quoted(TextView(units).substr(0, units.size() - 1));
    } else if (value.type == DwordType && value.data.size() == 4) {
      // Lowest byte first: 10 27 00 00 gives dword:00002710. The top byte is made unsigned before
      // its shift, as 24 places could overflow an int.
      const std::uint32_t number = value.data[0] | (value.data[1] << 8) | (value.data[2] << 16) |
                                   (static_cast<std::uint32_t>(value.data[3]) << 24);
      out_ += u"dword:";
      AppendHex(out_, number, 8);
    } else {
      if (value.type == BinaryType) {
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
  if (recordToo) {
    Text record(u"value ");
    AppendUnits(record, value.name);
    record += u' ';
    AppendHex(record, value.type, 8);
    record += u' ';
    AppendBytes(record, value.data);
    Record(std::move(record));
  }
}

void RegFileWriter::Comment(const Text& text) {
  out_ += u"; ";
  out_ += text;
  out_ += kEnd;
}

// One record over as many lines as it needs, each continued by the next.
void RegFileWriter::Record(Text payload) {
  // The first pass runs even for an empty payload. 450 characters give lines of 200, 200 and 50,
  // the last two marked with a plus; append stops at the payload's end by itself.
  for (std::size_t done = 0; done == 0 || done < payload.size(); done += kRecordWidth) {
    out_ += RecordMarker;
    if (done > 0) out_ += u"+ ";
    out_.append(payload, done, kRecordWidth);
    out_ += kEnd;
    DrainIfLarge();
  }
}

// Comma-separated pairs of hex digits, continued after a comma with a
// backslash where a line grows long.
void RegFileWriter::Bytes(const std::vector<std::uint8_t>& data, std::size_t lineStart) {
  // Measured once and then counted by hand, because a drain empties out_ and lineStart no longer
  // fits.
  std::size_t column = out_.size() - lineStart;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) {
      out_ += u',';
      ++column;
      if (column + 3 > kWrapWidth) {
        out_ += u"\\\r\n  ";
        column = 2;
        DrainIfLarge();
      }
    }
    AppendHexByte(out_, data[i]);
    column += 2;
  }
}

Text RegFileText(const Snapshot& snapshot) {
  // No drain is set on this writer, so TakeText returns the whole file.
  RegFileWriter writer;
  for (const SnapshotOption& option : snapshot.options) {
    writer.BeginTree();
    for (const SnapshotKey& key : option.keys) writer.AddKey(key);
  }
  // The values of the Settings key, whichever options chose them, together.
  for (const SnapshotOption& option : snapshot.options) {
    for (const SnapshotValue& value : option.values) {
      writer.AddSettingsValue(snapshot.settingsStoredPath, value.stored);
    }
  }
  writer.Finish();
  return writer.TakeText();
}

std::vector<std::uint8_t> RegFileBytes(TextView text) {
  // As the first unit it becomes the bytes FF FE, which mark the file as little-endian UTF-16.
  Text marked(1, u'\uFEFF');  // the byte order mark
  marked += text;
  return Utf16LeBytes(marked);
}

}  // namespace volmarin
