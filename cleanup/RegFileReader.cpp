#include "cleanup/RegFileReader.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "cleanup/HexDigits.h"
#include "cleanup/RegFile.h"
#include "cleanup/RegistryNames.h"
#include "cleanup/ValueTypes.h"

namespace volmarin {
namespace {

bool IsSignature(TextView line) {
  return line == BackupSignature || line == RestoreBackupSignature;
}

constexpr TextView kNotABackup = u"not a Volmarin backup: ";

// Whether `path` names a key below `start` as the registry would take it.
bool IsBelow(const NameRule& names, TextView path, TextView start) {
  return !start.empty() && path.size() > start.size() + 1 && path[start.size()] == u'\\' &&
         names.Same(path.substr(0, start.size()), start);
}

// A name the registry could take as a step up or as no step at all.
bool IsPlainName(TextView name) { return !name.empty() && name != u"." && name != u".."; }

// Splits backslash-separated names; false when one is empty, "." or "..".
bool SplitNames(TextView path, std::vector<Text>& names) {
  names.clear();
  while (true) {
    const std::size_t separator = path.find(u'\\');
    const TextView name = path.substr(0, separator);
    if (!IsPlainName(name)) return false;
    names.emplace_back(name);
    if (separator == TextView::npos) return true;
    path.remove_prefix(separator + 1);
  }
}

// The longest line but a quoted text's: a key line's path, or a comment
// naming a value (its name, escapes doubling it) and its key's path.
constexpr std::size_t kLongestLine = 2 * (MaxRegistryPathLength + 2 * MaxValueNameLength) + 1024;
// The longest record before a value's data: names and a link's target,
// four digits a unit.
constexpr std::size_t kLongestRecord = 4 * (MaxRegistryPathLength + MaxValueNameLength) + 64;
// The most data one value holds: the registry counts it in 32 bits.
constexpr std::uint64_t kLargestValue = 0xFFFFFFFF;
constexpr TextView kLongLine = u"a line longer than any the registry's names and paths make";
constexpr TextView kLongRecord = u"a record longer than any the registry's names and paths make";
constexpr TextView kLargeValue = u"a value larger than the registry holds";

struct Refused {
  Text reason;
  bool unreadable = false;  // the file, not its text, is at fault
  // Set when two digests were found equal: the paths or names may differ.
  std::uint64_t onDigest = 0;
};

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Seeded anew in each process, so that no file can be made to collide.
std::uint64_t SeededDigest(std::uint64_t parent, TextView folded) {
  static const std::uint64_t seed = [] {
    try {
      std::random_device device;
      return static_cast<std::uint64_t>(device()) << 32 ^ device();
    } catch (const std::exception&) {
      // No source of randomness: where the stack lies still differs from
      // run to run, and a collision costs only a second reading.
      const int here = 0;
      return Mix(reinterpret_cast<std::uintptr_t>(&here));
    }
  }();
  std::uint64_t digest = Mix(parent ^ seed) ^ folded.size();
  for (std::size_t at = 0; at < folded.size(); at += 4) {
    std::uint64_t chunk = 0;
    for (std::size_t i = at; i < std::min(at + 4, folded.size()); ++i) {
      chunk = chunk << 16 | folded[i];
    }
    digest = Mix(digest ^ chunk);
  }
  return digest;
}

const PathDigest& SeededDigestFunction() {
  static const PathDigest digest = SeededDigest;
  return digest;
}

// Fixed-size records of the keys a file names: a digest of each one's path
// and two flags in 64 bits. The slots are split in tables that grow one at
// a time, so that growing never holds a second copy of all of them.
class KeyRecords {
 public:
  static constexpr std::uint64_t kListed = 1;  // given as a key of its own
  static constexpr std::uint64_t kLink = 2;

  // A digest as a record keeps it, never 0 and without the flags' bits.
  static std::uint64_t Canonical(std::uint64_t digest) {
    digest &= ~std::uint64_t{3};
    return digest == 0 ? 4 : digest;
  }

  // The record of `digest` (canonical), made with `flags` when it is new.
  std::uint64_t& Record(std::uint64_t digest, std::uint64_t flags, bool& added) {
    const std::uint64_t spread = Mix(digest);
    Table& table = tables_[spread >> 56];
    if ((table.count + 1) * 4 > table.slots.size() * 3) Grow(table);
    const std::size_t mask = table.slots.size() - 1;
    for (std::size_t at = spread & mask;; at = (at + 1) & mask) {
      std::uint64_t& slot = table.slots[at];
      if (slot == 0) {
        slot = digest | flags;
        ++table.count;
        added = true;
        return slot;
      }
      if ((slot & ~std::uint64_t{3}) == digest) {
        added = false;
        return slot;
      }
    }
  }

 private:
  struct Table {
    std::vector<std::uint64_t> slots;
    std::size_t count = 0;
  };

  static void Grow(Table& table) {
    std::vector<std::uint64_t> old = std::move(table.slots);
    table.slots.assign(old.empty() ? 8 : old.size() * 2, 0);
    const std::size_t mask = table.slots.size() - 1;
    for (const std::uint64_t slot : old) {
      if (slot == 0) continue;
      std::size_t at = Mix(slot & ~std::uint64_t{3}) & mask;
      while (table.slots[at] != 0) at = (at + 1) & mask;
      table.slots[at] = slot;
    }
  }

  std::array<Table, 256> tables_;
};

// Why an escape is refused: "an escape other than \\, \", \n or \r".
Text OtherEscape() {
  Text why = u"an escape other than ";
  for (std::size_t i = 0; i < QuotedEscapes.size(); ++i) {
    if (i > 0) why += i + 1 == QuotedEscapes.size() ? u" or " : u", ";
    why += u'\\';
    why += QuotedEscapes[i].letter;
  }
  return why;
}

// Text in quotes with the escapes the writer uses, taken in pieces.
class QuotedUnits {
 public:
  // Hands each unit of `units` (after the opening quote) to `put` up to the
  // closing quote; how many of `units` it used.
  template <typename Put>
  std::size_t Feed(TextView units, Put put) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      const char16_t unit = units[i];
      if (std::exchange(escape_, false)) {
        const auto escape =
            std::find_if(QuotedEscapes.begin(), QuotedEscapes.end(),
                         [unit](const QuotedEscape& e) { return e.letter == unit; });
        if (escape == QuotedEscapes.end()) throw Refused{OtherEscape()};
        put(escape->unit);
      } else if (unit == u'"') {
        closed_ = true;
        return i + 1;
      } else if (unit == u'\\') {
        escape_ = true;
      } else {
        put(unit);
      }
    }
    return units.size();
  }
  bool Closed() const { return closed_; }

 private:
  bool escape_ = false;
  bool closed_ = false;
};

// A set of 64-bit digests with open addressing: eight bytes and a half per
// name, so that a key of millions of values costs little to check.
class DigestSet {
 public:
  // False when it was there already.
  bool Insert(std::uint64_t digest) {
    digest += digest == 0;  // 0 marks a free slot
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    for (std::size_t at = digest & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == digest) return false;
      if (slots_[at] == 0) {
        slots_[at] = digest;
        ++count_;
        return true;
      }
    }
  }
  void Clear() {
    if (slots_.size() > 64) {
      std::vector<std::uint64_t>().swap(slots_);
    } else {
      std::fill(slots_.begin(), slots_.end(), 0);
    }
    count_ = 0;
  }

 private:
  void Grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
    count_ = 0;
    for (const std::uint64_t digest : old) {
      if (digest != 0) Insert(digest);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
};

class Reader {
 public:
  // With `sink`, each key and value is handed on once it is whole, but for
  // the first `skip` (a reading before already handed them on); without,
  // the values' data is checked and forgotten. Keys and values whose digest
  // is among `suspects` are told apart by their names themselves.
  Reader(const NameRule& names, TextView hive, BackupSink* sink, const PathDigest& digest,
         const std::unordered_set<std::uint64_t>& suspects, std::size_t skip)
      : names_(names),
        hive_(hive),
        sink_(sink),
        digest_(digest),
        suspects_(suspects),
        skip_(skip) {}

  BackupCounts Counts() const { return {keys_, values_, largestKeyBytes_}; }
  std::size_t Handed() const { return handed_; }

  // Each line without its CR LF, numbered from 1 (the header's); when it is
  // not `whole`, the line's first units, as it is too long to hold: then
  // only a value's quoted text goes on, in QuotedPiece.
  void Line(std::size_t number, TextView line, bool whole = true) {
    number_ = number;
    if (number == 1) {
      if (line != RegFileHeader) {
        throw Refused{Text(kNotABackup) + u"it does not begin \"" + Text(RegFileHeader) + u"\""};
      }
      return;
    }
    // Every backup opens with its comment; one that has lost it still has records.
    signed_ = signed_ || IsSignature(line) || line.starts_with(RecordMarker);
    if (ended_) throw Refused{u"a line after the file's last record"};
    if (moreBytes_) {
      if (!whole) throw Refused{Text(kLongLine)};
      const std::size_t first = line.find_first_not_of(u' ');
      if (first == 0 || first == TextView::npos) throw Refused{u"the value's data does not go on"};
      Bytes(line.substr(first));
      return;
    }
    if (line.starts_with(RecordMarker)) {
      if (!whole) throw Refused{Text(kLongLine)};
      const TextView payload = line.substr(RecordMarker.size());
      if (payload.starts_with(u"+ ")) {
        if (!pendingRecord_) throw Refused{u"a record's continuation follows no record"};
        RecordPiece(payload.substr(2));
        return;
      }
      EndRecord();
      if (ended_) throw Refused{u"a line after the file's last record"};
      StartRecord(number);
      RecordPiece(payload);
      return;
    }
    EndRecord();
    if (ended_) throw Refused{u"a line after the file's last record"};
    if (!whole && (line.front() == u'@' || line.front() == u'"')) return ValueLine(line, false);
    if (!whole) throw Refused{Text(kLongLine)};
    if (line.empty() || line.front() == u';') return;
    if (line.front() == u'[') return KeyLine(line);
    if (line.front() == u'@' || line.front() == u'"') return ValueLine(line, true);
    throw Refused{u"a line that is none of the file's forms"};
  }

  // Whether a value's quoted text goes on past the units a line can hold.
  bool InQuotedText() const { return inQuoted_; }
  // More of that line, in pieces; then EndQuotedText at the line's end.
  void QuotedPiece(TextView piece) {
    if (quoted_.Closed()) {
      if (!piece.empty()) throw Refused{u"text after a value's data"};
      return;
    }
    const std::size_t used = quoted_.Feed(piece, [this](char16_t unit) {
      quotedNul_ = quotedNul_ || unit == u'\0';
      quotedBytes_ += 2;
      if (quotedBytes_ + 2 > kLargestValue) throw Refused{Text(kLargeValue)};
      if (sink_) {
        quotedValue_.data.push_back(static_cast<std::uint8_t>(unit));
        quotedValue_.data.push_back(static_cast<std::uint8_t>(unit >> 8));
      }
    });
    if (quoted_.Closed() && used < piece.size()) throw Refused{u"text after a value's data"};
  }
  void EndQuotedText() {
    inQuoted_ = false;
    if (!quoted_.Closed()) throw Refused{u"quoted text without its closing quote"};
    if (quotedNul_) throw Refused{u"a NUL inside quoted text"};
    quotedValue_.type = StringType;
    if (sink_) quotedValue_.data.insert(quotedValue_.data.end(), {0, 0});
    AddValue(std::exchange(quotedValue_, NamedValue()), true);
    valueBytes_ = quotedBytes_ + 2;
  }

  void End() {
    EndRecord();
    if (moreBytes_) throw Refused{u"the file is cut short: a value's data does not end"};
    if (!ended_) throw Refused{u"the file is cut short: its last record is missing"};
    HandOnValue();
  }

  std::size_t number_ = 0;
  // Whether a line so far shows the file for a Volmarin backup.
  bool signed_ = false;

 private:
  // One key of the path to the key before: its record's digest and, while
  // a key line could still name it, its name (in levelNames_).
  struct KeyOnPath {
    std::uint64_t id;
    std::uint32_t nameEnd;
    bool isLink;
  };
  static constexpr std::uint32_t kNoName = 0xFFFFFFFF;
  static constexpr std::uint64_t kProductKey = 0;
  static constexpr std::uint64_t kValuesOf = 0x76616c7565730000ULL;  // values' digests apart

  void CurrentKey(const char16_t* what) {
    if (keys_ == 0) throw Refused{Text(what) + u" before any key"};
    if (currentIsLink_) throw Refused{Text(what) + u" of a link"};
  }

  TextView LevelName(std::size_t level) const {
    const std::size_t start = level == 0 ? 0 : levels_[level - 1].nameEnd;
    return TextView(levelNames_).substr(start, levels_[level].nameEnd - start);
  }
  void KeepLevels(std::size_t depth) {
    levels_.resize(depth);
    if (depth == 0) {
      levelNames_.clear();
    } else if (levels_.back().nameEnd != kNoName) {
      levelNames_.resize(levels_.back().nameEnd);
    }
  }
  void PushLevel(const Text& name, std::uint64_t id, bool isLink) {
    const bool named = (levels_.empty() || levels_.back().nameEnd != kNoName) &&
                       levelNames_.size() + name.size() <= kLongestLine;
    if (named) levelNames_ += name;
    levels_.push_back(
        {id, named ? static_cast<std::uint32_t>(levelNames_.size()) : kNoName, isLink});
  }

  void KeyLine(TextView line) {
    if (line.size() < 2 || line.back() != u']') throw Refused{u"a key line that does not end in ]"};
    const TextView path = line.substr(1, line.size() - 2);
    if (path.starts_with(u"-")) throw Refused{u"a line that deletes a key"};
    std::vector<Text> names;
    if (!IsBelow(names_, path, ProductKeyLine) ||
        !SplitNames(path.substr(ProductKeyLine.size() + 1), names)) {
      throw Refused{u"a key outside " + Text(ProductKeyLine)};
    }
    std::size_t keep = 0;
    // The key itself is always new: the same key again is refused below.
    while (keep + 1 < names.size() && keep < levels_.size() && levels_[keep].nameEnd != kNoName &&
           names_.Same(LevelName(keep), names[keep])) {
      if (levels_[keep].isLink) throw Refused{u"a key below a link"};
      ++keep;
    }
    KeepLevels(keep);
    BackupKey key;
    key.keep = keep;
    for (std::size_t i = keep; i < names.size(); ++i) Enter(names[i], i + 1 == names.size(), false);
    key.names.assign(std::make_move_iterator(names.begin() + static_cast<std::ptrdiff_t>(keep)),
                     std::make_move_iterator(names.end()));
    StartKey(std::move(key));
  }

  // One name below the key before, as the registry would take it: nothing
  // below a link, no key twice. Two keys are taken for one by their
  // records' digests, unless theirs is a suspect: then by their names.
  void Enter(const Text& name, bool last, bool isLink) {
    if (!levels_.empty() && levels_.back().isLink) throw Refused{u"a key below a link"};
    const std::uint64_t parent = levels_.empty() ? kProductKey : levels_.back().id;
    Text folded = names_.Folded(name);
    std::uint64_t id = KeyRecords::Canonical(digest_(parent, folded));
    // Whether an equal digest proves the same key.
    bool proven = false;
    if (suspects_.contains(id)) {
      const auto [at, added] = exact_.try_emplace(
          {parent, std::move(folded)}, KeyRecords::Canonical(Mix(~id ^ (exact_.size() + 1))));
      id = at->second;
      proven = !added;
    }
    const std::uint64_t flags = (last ? KeyRecords::kListed : 0) | (isLink ? KeyRecords::kLink : 0);
    bool added = false;
    std::uint64_t& record = records_.Record(id, flags, added);
    if (!added) {
      const std::uint64_t onDigest = proven ? 0 : id;
      if (last && (record & KeyRecords::kListed)) {
        throw Refused{u"a key that the registry takes for one the file holds before", false,
                      onDigest};
      }
      if ((record & KeyRecords::kLink) || (isLink && last)) {
        throw Refused{u"a key below a link", false, onDigest};
      }
      record |= flags;
    }
    PushLevel(name, id, (record & KeyRecords::kLink) != 0);
  }

  bool HandOn() { return sink_ && handed_++ >= skip_; }

  void StartKey(BackupKey key) {
    HandOnValue();
    keyBytes_ = 0;
    valueNames_.Clear();
    exactValueNames_.clear();
    valueFromLine_ = false;
    currentIsLink_ = key.isLink;
    ++keys_;
    if (HandOn()) sink_->Key(key);
  }

  // A value of the key before; the registry takes two whose names differ in
  // case alone for one. It is handed on once no more of it can follow.
  void AddValue(NamedValue value, bool fromLine) {
    constexpr TextView kTwice =
        u"a value that the registry takes for one of the same key before it";
    Text folded = names_.Folded(value.name);
    const std::uint64_t digest = digest_(levels_.back().id ^ kValuesOf, folded);
    if (suspects_.contains(digest)) {
      if (!exactValueNames_.insert(std::move(folded)).second) throw Refused{Text(kTwice)};
    } else if (!valueNames_.Insert(digest)) {
      throw Refused{Text(kTwice), false, digest};
    }
    HandOnValue();
    valueFromLine_ = fromLine;
    sawBytes_ = false;
    valueBytes_ = value.data.size();
    value_ = std::move(value);
    haveValue_ = true;
    ++values_;
  }

  void HandOnValue() {
    if (!std::exchange(haveValue_, false)) return;
    keyBytes_ += valueBytes_;
    largestKeyBytes_ = std::max(largestKeyBytes_, keyBytes_);
    if (HandOn()) sink_->Value(value_);
    std::vector<std::uint8_t>().swap(value_.data);
  }

  // A value's line; when it is not `whole`, its quoted text goes on.
  void ValueLine(TextView line, bool whole) {
    CurrentKey(u"a value");
    NamedValue value;
    std::size_t at = 0;
    if (line.front() == u'@') {
      at = 1;
    } else {
      value.name = QuotedText(line, at, whole);
    }
    if (at >= line.size() || line[at] != u'=') {
      throw Refused{whole ? Text(u"a value's name without =") : Text(kLongLine)};
    }
    const TextView data = line.substr(at + 1);
    if (data.starts_with(u"\"")) {
      quotedValue_ = std::move(value);
      quoted_ = QuotedUnits();
      quotedNul_ = false;
      quotedBytes_ = 0;
      inQuoted_ = true;
      QuotedPiece(data.substr(1));
      if (whole) EndQuotedText();
      return;
    }
    if (!whole) throw Refused{Text(kLongLine)};
    if (data.starts_with(u"dword:")) {
      const TextView digits = data.substr(6);
      const auto number = digits.size() == 8 ? HexNumber(digits) : std::nullopt;
      if (!number) throw Refused{u"a dword that is not 8 hex digits"};
      value.type = DwordType;
      for (int shift = 0; shift < 32; shift += 8) {
        value.data.push_back(static_cast<std::uint8_t>(*number >> shift));
      }
    } else if (data.starts_with(u"hex")) {
      std::size_t next = 3;
      value.type = BinaryType;
      if (data.substr(next).starts_with(u"(")) {
        const std::size_t close = data.find(u')', next);
        const TextView digits =
            close == TextView::npos ? TextView() : data.substr(next + 1, close - next - 1);
        if (digits.empty() || digits.size() > 8 || (digits.size() > 1 && digits[0] == u'0')) {
          throw Refused{u"a value type that is not hex(N)"};
        }
        const auto type = HexNumber(digits);
        if (!type) throw Refused{u"a value type that is not hex(N)"};
        value.type = *type;
        next = close + 1;
      }
      if (next >= data.size() || data[next] != u':') throw Refused{u"hex data without :"};
      AddValue(std::move(value), true);
      Bytes(data.substr(next + 1));
      return;
    } else if (data == u"-") {
      throw Refused{u"a line that deletes a value"};
    } else {
      throw Refused{u"a value's data in none of the file's forms"};
    }
    AddValue(std::move(value), true);
  }

  // A name in quotes from `at`; `at` ends after the closing quote. In a line
  // not held whole, a name without its closing quote is too long.
  static Text QuotedText(TextView line, std::size_t& at, bool whole) {
    Text text;
    QuotedUnits quoted;
    const std::size_t used =
        quoted.Feed(line.substr(at + 1), [&text](char16_t unit) { text += unit; });
    if (!quoted.Closed()) {
      throw Refused{whole ? Text(u"quoted text without its closing quote") : Text(kLongLine)};
    }
    at += 1 + used;
    return text;
  }

  // Comma-separated pairs of hex digits for the last value, perhaps going
  // on in the next line after a comma and a backslash.
  void Bytes(TextView text) {
    std::vector<std::uint8_t>& data = value_.data;
    moreBytes_ = false;
    if (text.empty()) {
      if (sawBytes_) throw Refused{u"an empty line of a value's data"};
      return;
    }
    for (std::size_t i = 0;; i += 3) {
      if (i + 2 > text.size()) throw Refused{u"hex data that is not pairs of digits"};
      const auto byte = HexNumber(text.substr(i, 2), true);
      if (!byte) throw Refused{u"hex data that is not pairs of digits"};
      if (valueBytes_ == kLargestValue) throw Refused{Text(kLargeValue)};
      if (sink_) data.push_back(static_cast<std::uint8_t>(*byte));
      ++valueBytes_;
      sawBytes_ = true;
      if (i + 2 == text.size()) return;
      if (text[i + 2] != u',') throw Refused{u"hex data that is not separated by commas"};
      if (i + 4 == text.size() && text[i + 3] == u'\\') {
        moreBytes_ = true;
        return;
      }
    }
  }

  void StartRecord(std::size_t line) {
    pendingRecord_ = true;
    recordLine_ = line;
    record_.clear();
    recordSpaces_ = 0;
    inData_ = false;
    dataFields_ = 1;
    dataDigits_ = 0;
    dataNotHex_ = false;
    std::vector<std::uint8_t>().swap(recordData_);
  }

  // More of the record being read. A value's data is taken as it comes; the
  // rest is held until the record ends, and checked then.
  void RecordPiece(TextView piece) {
    if (inData_) return DataDigits(piece);
    std::size_t dataAt = TextView::npos;
    for (std::size_t i = 0; i < piece.size() && recordSpaces_ < 3; ++i) {
      if (piece[i] == u' ' && ++recordSpaces_ == 3) dataAt = i + 1;
    }
    if (dataAt == TextView::npos) {
      record_ += piece;
    } else {
      record_ += piece.substr(0, dataAt - 1);
      if (record_.starts_with(u"value ")) {
        inData_ = true;
        DataDigits(piece.substr(dataAt));
      } else {
        record_ += piece.substr(dataAt - 1);
      }
    }
    if (record_.size() > kLongestRecord) {
      number_ = recordLine_;
      throw Refused{Text(kLongRecord)};
    }
  }

  // A value record's data: pairs of digits, or "-" for none.
  void DataDigits(TextView digits) {
    for (const char16_t unit : digits) {
      if (unit == u' ') ++dataFields_;
      if (dataFields_ > 1) return;  // a record of none of the forms
      if (++dataDigits_ % 2 == 1) {
        firstOfPair_ = unit;
        continue;
      }
      const char16_t pair[] = {firstOfPair_, unit};
      const auto byte = HexNumber(TextView(pair, 2));
      dataNotHex_ = dataNotHex_ || !byte;
      if (dataDigits_ / 2 > kLargestValue) {
        number_ = recordLine_;
        throw Refused{Text(kLargeValue)};
      }
      if (sink_ && byte) recordData_.push_back(static_cast<std::uint8_t>(*byte));
    }
  }

  void EndRecord() {
    if (!std::exchange(pendingRecord_, false)) return;
    const std::size_t line = std::exchange(number_, recordLine_);
    Record();
    record_.clear();
    number_ = line;
  }

  void Record() {
    std::vector<TextView> fields;
    for (TextView rest = record_;;) {
      const std::size_t space = rest.find(u' ');
      fields.push_back(rest.substr(0, space));
      if (space == TextView::npos) break;
      rest.remove_prefix(space + 1);
    }
    // The data, taken as it came, is one field or more.
    if (inData_) fields.resize(fields.size() + dataFields_);
    const TextView word = fields[0];
    if ((word == u"key" && fields.size() == 3) || (word == u"link" && fields.size() == 4)) {
      const std::size_t up = Decimal(fields[1]);
      if (up > levels_.size()) throw Refused{u"a record that goes above the product's key"};
      KeepLevels(levels_.size() - up);
      BackupKey key;
      key.keep = levels_.size();
      key.names.push_back(Units(fields[2]));
      // One name by its code units, made below its parent: dots alone are
      // a name here, never a step, and a backslash would make it a path.
      if (key.names.back().empty()) throw Refused{u"a key's name that is empty"};
      if (key.names.back().find(u'\\') != Text::npos) {
        throw Refused{u"a key's name that holds a backslash"};
      }
      key.isLink = word == u"link";
      if (key.isLink) {
        key.linkTarget = Units(fields[3]);
        std::vector<Text> names;
        if (!IsBelow(names_, key.linkTarget, hive_) ||
            !SplitNames(TextView(key.linkTarget).substr(hive_.size() + 1), names)) {
          throw Refused{u"a link whose target is outside the current user's own registry"};
        }
      }
      Enter(key.names.back(), true, key.isLink);
      StartKey(std::move(key));
    } else if (word == u"value" && fields.size() == 4) {
      CurrentKey(u"a value");
      NamedValue value;
      value.name = Units(fields[1]);
      const auto type = fields[2].size() == 8 ? HexNumber(fields[2]) : std::nullopt;
      if (!type) throw Refused{u"a record's type that is not 8 hex digits"};
      value.type = *type;
      const bool none = dataDigits_ == 1 && firstOfPair_ == u'-';
      if (!none) {
        if (dataDigits_ % 2 != 0) throw Refused{u"a record's data that is not whole bytes"};
        if (dataNotHex_) throw Refused{u"a record's data that is not hex digits"};
        value.data = std::move(recordData_);
      }
      const std::size_t bytes = none ? 0 : dataDigits_ / 2;
      // Exactly what the line just above it could not carry.
      if (valueFromLine_ && haveValue_ && value_.name == value.name) {
        valueBytes_ = bytes;
        value_ = std::move(value);
        valueFromLine_ = false;
        return;
      }
      AddValue(std::move(value), false);
      valueBytes_ = bytes;
    } else if (word == u"end" && fields.size() == 3) {
      if (Decimal(fields[1]) != keys_ || Decimal(fields[2]) != values_) {
        throw Refused{u"the file holds other keys and values than its last record counts"};
      }
      ended_ = true;
    } else {
      throw Refused{u"a record of none of the file's forms"};
    }
  }

  static std::size_t Decimal(TextView digits) {
    if (digits.empty() || digits.size() > 12) throw Refused{u"a record's number that is not one"};
    std::size_t number = 0;
    for (const char16_t unit : digits) {
      if (unit < u'0' || unit > u'9') throw Refused{u"a record's number that is not one"};
      number = number * 10 + static_cast<std::size_t>(unit - u'0');
    }
    return number;
  }

  static Text Units(TextView digits) {
    if (digits == u"-") return {};
    if (digits.empty() || digits.size() % 4 != 0) throw Refused{u"a record's name that is not hex"};
    Text units;
    units.reserve(digits.size() / 4);
    for (std::size_t i = 0; i < digits.size(); i += 4) {
      const auto unit = HexNumber(digits.substr(i, 4));
      if (!unit) throw Refused{u"a record's name that is not hex"};
      units += static_cast<char16_t>(*unit);
    }
    return units;
  }

  const NameRule& names_;
  TextView hive_;
  BackupSink* sink_;
  const PathDigest& digest_;
  const std::unordered_set<std::uint64_t>& suspects_;
  std::size_t skip_;
  std::size_t handed_ = 0;
  std::size_t keys_ = 0;
  std::size_t values_ = 0;
  bool currentIsLink_ = false;
  NamedValue value_;  // the last value, until no more of it can follow
  bool haveValue_ = false;
  bool sawBytes_ = false;       // of the last value's hex data
  std::size_t valueBytes_ = 0;  // of the last value
  std::size_t keyBytes_ = 0;    // of the key before's values so far
  std::size_t largestKeyBytes_ = 0;
  std::vector<KeyOnPath> levels_;  // the key before, as names below the product's key
  Text levelNames_;
  KeyRecords records_;  // every key named so far
  // Keys whose digest is a suspect, by their parent's and their own name.
  std::map<std::pair<std::uint64_t, Text>, std::uint64_t> exact_;
  DigestSet valueNames_;  // of the key before, as the registry compares them
  std::set<Text> exactValueNames_;
  bool valueFromLine_ = false;  // the value before came in a value's line
  bool moreBytes_ = false;
  // A value's quoted text, as it comes.
  bool inQuoted_ = false;
  QuotedUnits quoted_;
  NamedValue quotedValue_;
  bool quotedNul_ = false;
  std::uint64_t quotedBytes_ = 0;
  // The record being read: what came before a value's data, then the data.
  bool pendingRecord_ = false;
  std::size_t recordLine_ = 0;
  Text record_;
  int recordSpaces_ = 0;
  bool inData_ = false;
  std::size_t dataFields_ = 1;
  std::uint64_t dataDigits_ = 0;
  char16_t firstOfPair_ = 0;
  bool dataNotHex_ = false;
  std::vector<std::uint8_t> recordData_;
  bool ended_ = false;
};

}  // namespace

Text BackupRefusal::Message() const {
  if (line == 0) return reason;
  return u"line " + TextFromUtf8(std::to_string(line)) + u": " + reason;
}

namespace {

// The file's lines, taken from its bytes piece by piece: only the line being
// read is held.
class LineSplitter {
 public:
  LineSplitter(BackupSource& source, Reader& reader) : source_(source), reader_(reader) {}

  void ReadAll() {
    std::vector<std::uint8_t> piece(kPiece);
    bool first = true;
    bool odd = false;
    std::uint8_t carried = 0;
    for (;;) {
      std::size_t got = 0;
      Text reason;
      if (!source_.Read(piece.data(), piece.size(), got, reason)) {
        reader_.number_ = number_ + 1;
        throw Refused{u"the file cannot be read: " + reason, true};
      }
      if (got == 0) break;
      std::size_t at = 0;
      if (first) {
        // The byte order mark, whole in the first piece of any source.
        if (got < 2 || piece[0] != 0xFF || piece[1] != 0xFE) {
          reader_.number_ = 1;
          throw Refused{Text(kNotABackup) + Text(kNotUtf16)};
        }
        first = false;
        at = 2;
      }
      for (; at < got; ++at) {
        if (!odd) {
          carried = piece[at];
          odd = true;
          continue;
        }
        odd = false;
        Unit(static_cast<char16_t>(carried | piece[at] << 8));
      }
    }
    if (first) {
      reader_.number_ = 1;
      throw Refused{Text(kNotABackup) + u"it is empty"};
    }
    if (fault_ || (number_ > 0 && !reader_.signed_)) {
      reader_.number_ = 1;
      throw Refused{Text(kNotABackup) +
                    u"it holds neither Volmarin's opening comment nor its records (to import a "
                    u"file the registry editor exported, double-click it, or run reg import "
                    u"FILE)"};
    }
    if (odd) {
      reader_.number_ = number_ + 1;
      throw Refused{u"the file is cut short: it ends in half a character"};
    }
    reader_.number_ = number_ + 1;
    if (!line_.empty() || afterCr_ || streaming_) {
      throw Refused{u"the file is cut short: its last line does not end"};
    }
    if (number_ == 0) throw Refused{Text(kNotABackup) + u"it is empty"};
    reader_.End();
  }

 private:
  static constexpr std::size_t kPiece = 1 << 16;
  static constexpr std::size_t kLongestMark =
      std::max({BackupSignature.size(), RestoreBackupSignature.size(), RecordMarker.size()});
  static constexpr TextView kNotUtf16 = u"it is not UTF-16LE text with its byte order mark";

  void Unit(char16_t unit) {
    if (fault_) {
      // Only whether a later line shows the file for a backup is looked at.
      if (unit == u'\n') {
        ++number_;
        if (IsSignature(line_) || line_.starts_with(RecordMarker)) {
          reader_.number_ = faultLine_;
          throw *fault_;  // ours after all: its first fault stands
        }
        line_.clear();
      } else if (unit != u'\r' && line_.size() <= kLongestMark) {
        line_ += unit;
      }
      return;
    }
    if (afterCr_) {
      afterCr_ = false;
      if (unit != u'\n') Stray();
      ++number_;
      Deliver([this] {
        if (std::exchange(streaming_, false)) {
          reader_.QuotedPiece(line_);
          reader_.EndQuotedText();
        } else {
          reader_.Line(number_, line_);
        }
      });
      line_.clear();
      return;
    }
    if (unit == u'\r') {
      afterCr_ = true;
    } else if (unit == u'\n') {
      Stray();
    } else if (streaming_) {
      line_ += unit;
      if (line_.size() == kPiece) {
        Deliver([this] { reader_.QuotedPiece(line_); });
        line_.clear();
      }
    } else {
      if (line_.size() == kLongestLine) Overlong();
      if (line_.size() <= kLongestLine) line_ += unit;
    }
  }

  // A line too long to hold: refused at once, unless it is a value's
  // quoted text, which goes on in pieces.
  void Overlong() {
    Deliver([this] {
      reader_.Line(number_ + 1, line_, false);
      streaming_ = true;
    });
    if (streaming_) {
      line_.clear();
    } else {
      line_.resize(kLongestMark + 1);  // longer than any line looked for
    }
  }

  template <typename Step>
  void Deliver(Step step) {
    try {
      step();
    } catch (Refused& refused) {
      Hold(std::move(refused));
    }
  }

  void Stray() {
    reader_.number_ = number_ + 1;
    streaming_ = false;
    Hold(Refused{u"a line break that is not CR LF"});
    line_.clear();
  }

  // A fault in a file that no line so far shows for a backup may be the
  // first sign that it is none: the rest is looked at before it is told.
  void Hold(Refused refused) {
    if (refused.unreadable || reader_.signed_ || reader_.number_ <= 1) throw refused;
    faultLine_ = reader_.number_;
    fault_ = std::move(refused);
  }

  BackupSource& source_;
  Reader& reader_;
  Text line_;
  bool streaming_ = false;  // the line is a value's quoted text, taken in pieces
  bool afterCr_ = false;
  std::size_t number_ = 0;
  std::optional<Refused> fault_;
  std::size_t faultLine_ = 0;
};

class Collector final : public BackupSink {
 public:
  explicit Collector(BackupContents& contents) : contents_(contents) {}
  void Key(const BackupKey& key) override { contents_.keys.push_back(key); }
  void Value(const NamedValue& value) override {
    contents_.keys.back().values.push_back(value);
    ++contents_.valueCount;
  }

 private:
  BackupContents& contents_;
};

}  // namespace

bool BytesSource::Read(std::uint8_t* into, std::size_t size, std::size_t& got, Text&) {
  got = std::min(size, size_ - at_);
  std::copy(bytes_ + at_, bytes_ + at_ + got, into);
  at_ += got;
  return true;
}

bool ReadBackup(BackupSource& source, const NameRule& names, TextView hive, BackupSink* sink,
                BackupCounts& counts, BackupRefusal& refusal, const PathDigest& digest) {
  const PathDigest& keyDigest = digest ? digest : SeededDigestFunction();
  // Digests found equal where that refused the file: read again, keys and
  // values with one of them are told apart by their names, and a sink is
  // not given again what it was given.
  std::unordered_set<std::uint64_t> suspects;
  std::size_t handed = 0;
  for (;;) {
    Text reason;
    if (!source.Rewind(reason)) {
      refusal = {1, u"the file cannot be read: " + reason};
      return false;
    }
    Reader reader(names, hive, sink, keyDigest, suspects, handed);
    try {
      LineSplitter(source, reader).ReadAll();
    } catch (const Refused& refused) {
      if (refused.onDigest != 0 && suspects.insert(refused.onDigest).second) {
        handed = std::max(handed, reader.Handed());
        continue;
      }
      refusal = {reader.number_, refused.reason};
      return false;
    }
    counts = reader.Counts();
    return true;
  }
}

bool ReadBackup(const std::uint8_t* bytes, std::size_t size, const NameRule& names, TextView hive,
                BackupContents& contents, BackupRefusal& refusal) {
  BytesSource source(bytes, size);
  BackupContents read;
  Collector collector(read);
  BackupCounts counts;
  if (!ReadBackup(source, names, hive, &collector, counts, refusal)) return false;
  contents = std::move(read);
  return true;
}

void ReplayBackup(const BackupContents& contents, BackupSink& sink) {
  for (const BackupKey& key : contents.keys) {
    BackupKey alone;
    alone.keep = key.keep;
    alone.names = key.names;
    alone.isLink = key.isLink;
    alone.linkTarget = key.linkTarget;
    sink.Key(alone);
    for (const NamedValue& value : key.values) sink.Value(value);
  }
}

}  // namespace volmarin
