#include "cleanup/RegFileReader.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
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

constexpr TextView kHeader = u"Windows Registry Editor Version 5.00";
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

struct Refused {
  Text reason;
  bool unreadable = false;  // the file, not its text, is at fault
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

// FNV-1a over a name as the registry compares names.
std::uint64_t FoldedDigest(const NameRule& names, TextView name) {
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (const char16_t unit : name) {
    for (const int shift : {0, 8}) {
      digest ^= static_cast<std::uint8_t>(names.Fold(unit) >> shift);
      digest *= 0x100000001b3ULL;
    }
  }
  return digest ^ name.size();
}

class Reader {
 public:
  // With `sink`, each key and value is handed on once it is whole; without,
  // the values' data is checked and forgotten.
  Reader(const NameRule& names, TextView hive, BackupSink* sink)
      : names_(names), hive_(hive), sink_(sink) {}

  BackupCounts Counts() const { return {keys_, values_, largestKeyBytes_}; }

  // Each line without its CR LF, numbered from 1 (the header's).
  void Line(std::size_t number, TextView line) {
    number_ = number;
    if (number == 1) {
      if (line != kHeader) {
        throw Refused{Text(kNotABackup) + u"it does not begin \"" + Text(kHeader) + u"\""};
      }
      return;
    }
    // Every backup opens with its comment; one that has lost it still has records.
    signed_ = signed_ || IsSignature(line) || line.starts_with(RecordMarker);
    if (ended_) throw Refused{u"a line after the file's last record"};
    if (moreBytes_) {
      const std::size_t first = line.find_first_not_of(u' ');
      if (first == 0 || first == TextView::npos) throw Refused{u"the value's data does not go on"};
      Bytes(line.substr(first));
      return;
    }
    if (line.starts_with(RecordMarker)) {
      const TextView payload = line.substr(RecordMarker.size());
      if (payload.starts_with(u"+ ")) {
        if (!pendingRecord_) throw Refused{u"a record's continuation follows no record"};
        record_ += payload.substr(2);
        return;
      }
      EndRecord();
      if (ended_) throw Refused{u"a line after the file's last record"};
      pendingRecord_ = true;
      recordLine_ = number;
      record_ = Text(payload);
      return;
    }
    EndRecord();
    if (ended_) throw Refused{u"a line after the file's last record"};
    if (line.empty() || line.front() == u';') return;
    if (line.front() == u'[') return KeyLine(line);
    if (line.front() == u'@' || line.front() == u'"') return ValueLine(line);
    throw Refused{u"a line that is none of the file's forms"};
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
  struct Level {
    Text name;
    std::size_t id;  // of the key as the registry would take it
    bool isLink;
  };

  // A key the file names, as the registry would take it.
  struct Known {
    std::size_t id;
    bool listed;  // given as a key of its own, not only on the way to one
    bool isLink;
  };

  void CurrentKey(const char16_t* what) {
    if (keys_ == 0) throw Refused{Text(what) + u" before any key"};
    if (currentIsLink_) throw Refused{Text(what) + u" of a link"};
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
    while (keep + 1 < names.size() && keep < levels_.size() &&
           names_.Same(levels_[keep].name, names[keep])) {
      if (levels_[keep].isLink) throw Refused{u"a key below a link"};
      ++keep;
    }
    levels_.resize(keep);
    BackupKey key;
    key.keep = keep;
    for (std::size_t i = keep; i < names.size(); ++i) Enter(names[i], i + 1 == names.size(), false);
    key.names.assign(std::make_move_iterator(names.begin() + static_cast<std::ptrdiff_t>(keep)),
                     std::make_move_iterator(names.end()));
    StartKey(std::move(key));
  }

  // One name below the key before, as the registry would take it: nothing
  // below a link, no key twice.
  void Enter(const Text& name, bool last, bool isLink) {
    if (!levels_.empty() && levels_.back().isLink) throw Refused{u"a key below a link"};
    const std::size_t parent = levels_.empty() ? 0 : levels_.back().id;
    const auto [at, added] =
        known_.try_emplace({parent, names_.Folded(name)}, Known{known_.size() + 1, last, isLink});
    Known& known = at->second;
    if (!added) {
      if (last && known.listed) {
        throw Refused{u"a key that the registry takes for one the file holds before"};
      }
      if (known.isLink || (isLink && last)) throw Refused{u"a key below a link"};
      known.listed = known.listed || last;
    }
    levels_.push_back({name, known.id, known.isLink});
  }

  void StartKey(BackupKey key) {
    HandOnValue();
    keyBytes_ = 0;
    valueNames_.Clear();
    valueFromLine_ = false;
    currentIsLink_ = key.isLink;
    ++keys_;
    if (sink_) sink_->Key(key);
  }

  // A value of the key before; the registry takes two whose names differ in
  // case alone for one. It is handed on once no more of it can follow.
  void AddValue(NamedValue value, bool fromLine) {
    if (!valueNames_.Insert(FoldedDigest(names_, value.name))) {
      throw Refused{u"a value that the registry takes for one of the same key before it"};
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
    if (sink_) sink_->Value(value_);
    std::vector<std::uint8_t>().swap(value_.data);
  }

  void ValueLine(TextView line) {
    CurrentKey(u"a value");
    NamedValue value;
    std::size_t at = 0;
    if (line.front() == u'@') {
      at = 1;
    } else {
      value.name = QuotedText(line, at);
    }
    if (at >= line.size() || line[at] != u'=') throw Refused{u"a value's name without ="};
    const TextView data = line.substr(at + 1);
    if (data.starts_with(u"\"")) {
      std::size_t end = 0;
      const Text text = QuotedText(data, end);
      if (end != data.size()) throw Refused{u"text after a value's data"};
      if (text.find(u'\0') != Text::npos) throw Refused{u"a NUL inside quoted text"};
      value.type = StringType;
      value.data = Utf16LeBytes(text);
      value.data.insert(value.data.end(), {0, 0});
    } else if (data.starts_with(u"dword:")) {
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

  // Text in quotes from `at`, with the four escapes the writer uses; `at`
  // ends after the closing quote.
  Text QuotedText(TextView line, std::size_t& at) {
    Text text;
    for (std::size_t i = at + 1; i < line.size(); ++i) {
      const char16_t unit = line[i];
      if (unit == u'"') {
        at = i + 1;
        return text;
      }
      if (unit != u'\\') {
        text += unit;
        continue;
      }
      if (++i == line.size()) break;
      switch (line[i]) {
        case u'\\':
        case u'"':
          text += line[i];
          break;
        case u'n':
          text += u'\n';
          break;
        case u'r':
          text += u'\r';
          break;
        default:
          throw Refused{u"an escape other than \\\\, \\\", \\n or \\r"};
      }
    }
    throw Refused{u"quoted text without its closing quote"};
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

  void EndRecord() {
    if (!std::exchange(pendingRecord_, false)) return;
    const std::size_t line = std::exchange(number_, recordLine_);
    Record(std::exchange(record_, Text()));
    number_ = line;
  }

  void Record(const Text& payload) {
    std::vector<TextView> fields;
    for (TextView rest = payload;;) {
      const std::size_t space = rest.find(u' ');
      fields.push_back(rest.substr(0, space));
      if (space == TextView::npos) break;
      rest.remove_prefix(space + 1);
    }
    const TextView word = fields[0];
    if ((word == u"key" && fields.size() == 3) || (word == u"link" && fields.size() == 4)) {
      const std::size_t up = Decimal(fields[1]);
      if (up > levels_.size()) throw Refused{u"a record that goes above the product's key"};
      levels_.resize(levels_.size() - up);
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
      if (fields[3] != u"-") {
        if (fields[3].size() % 2 != 0) throw Refused{u"a record's data that is not whole bytes"};
        if (sink_) value.data.reserve(fields[3].size() / 2);
        for (std::size_t i = 0; i < fields[3].size(); i += 2) {
          const auto byte = HexNumber(fields[3].substr(i, 2));
          if (!byte) throw Refused{u"a record's data that is not hex digits"};
          if (sink_) value.data.push_back(static_cast<std::uint8_t>(*byte));
        }
      }
      // Exactly what the line just above it could not carry.
      if (valueFromLine_ && haveValue_ && value_.name == value.name) {
        valueBytes_ = fields[3] == u"-" ? 0 : fields[3].size() / 2;
        value_ = std::move(value);
        valueFromLine_ = false;
        return;
      }
      AddValue(std::move(value), false);
      valueBytes_ = fields[3] == u"-" ? 0 : fields[3].size() / 2;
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
  std::size_t keys_ = 0;
  std::size_t values_ = 0;
  bool currentIsLink_ = false;
  NamedValue value_;  // the last value, until no more of it can follow
  bool haveValue_ = false;
  bool sawBytes_ = false;       // of the last value's hex data
  std::size_t valueBytes_ = 0;  // of the last value
  std::size_t keyBytes_ = 0;    // of the key before's values so far
  std::size_t largestKeyBytes_ = 0;
  std::vector<Level> levels_;  // the key before, as names below the product's key
  // Every key named so far, by its parent's id (0: the product's key) and
  // its name as the registry compares names.
  std::map<std::pair<std::size_t, Text>, Known> known_;
  DigestSet valueNames_;        // of the key before, as the registry compares them
  bool valueFromLine_ = false;  // the value before came in a value's line
  bool moreBytes_ = false;
  bool pendingRecord_ = false;
  std::size_t recordLine_ = 0;
  Text record_;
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
    if (!line_.empty() || afterCr_) {
      throw Refused{u"the file is cut short: its last line does not end"};
    }
    if (number_ == 0) throw Refused{Text(kNotABackup) + u"it is empty"};
    reader_.End();
  }

 private:
  static constexpr std::size_t kPiece = 1 << 16;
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
      } else if (unit != u'\r') {
        line_ += unit;
      }
      return;
    }
    if (afterCr_) {
      afterCr_ = false;
      if (unit != u'\n') Stray();
      try {
        reader_.Line(++number_, line_);
      } catch (Refused& refused) {
        Hold(std::move(refused));
      }
      line_.clear();
      return;
    }
    if (unit == u'\r') {
      afterCr_ = true;
    } else if (unit == u'\n') {
      Stray();
    } else {
      line_ += unit;
    }
  }

  void Stray() {
    reader_.number_ = number_ + 1;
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
                BackupCounts& counts, BackupRefusal& refusal) {
  Text reason;
  if (!source.Rewind(reason)) {
    refusal = {1, u"the file cannot be read: " + reason};
    return false;
  }
  Reader reader(names, hive, sink);
  try {
    LineSplitter(source, reader).ReadAll();
  } catch (const Refused& refused) {
    refusal = {reader.number_, refused.reason};
    return false;
  }
  counts = reader.Counts();
  return true;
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
