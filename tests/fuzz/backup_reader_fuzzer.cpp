// Any bytes given to the backup's reader: it either refuses them with a line
// that names where, or gives out keys that all lie inside the product's key,
// each name one name, no key or value twice and nothing below a link as the
// registry compares names, and links that lead only into the user's own key.
#include <cstdio>
#include <cstdlib>
#include <set>

#include "cleanup/RegFile.h"
#include "cleanup/RegFileReader.h"
#include "memreg/MemoryRegistry.h"

namespace {

// The dictionary holds this user's key, and another's beside it.
constexpr volmarin::TextView kHive = u"\\REGISTRY\\USER\\S-1-5-21-7";

void Fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace volmarin;
  // The first byte chooses: the bytes as they are, or each byte as one
  // UTF-16 unit (so that the dictionary's words count), with or without the
  // header already there.
  std::vector<std::uint8_t> bytes;
  const int mode = size > 0 ? data[0] % 3 : 0;
  if (mode == 0) {
    bytes.assign(data, data + size);
  } else {
    Text text = mode == 2 ? Text(u"Windows Registry Editor Version 5.00\r\n") : Text();
    for (std::size_t i = 1; i < size; ++i) text += static_cast<char16_t>(data[i]);
    bytes = RegFileBytes(text);
  }
  BackupContents contents;
  BackupRefusal refusal;
  if (!ReadBackup(bytes.data(), bytes.size(), WineNameRule(), kHive, contents, refusal)) {
    if (refusal.reason.empty()) Fail("a refusal without a reason");
    if (!contents.keys.empty()) Fail("a refused file gave out keys");
    return 0;
  }
  std::size_t values = 0;
  std::vector<Text> path;  // folded, as the registry takes the names
  std::vector<bool> links;
  std::set<std::vector<Text>> keys;
  for (const BackupKey& key : contents.keys) {
    if (key.keep > path.size()) Fail("a key kept more names than the key before had");
    if (key.names.empty()) Fail("a key without a name");
    path.resize(key.keep);
    links.resize(key.keep);
    for (const Text& name : key.names) {
      if (name.empty()) Fail("an empty name");
      if (name.find(u'\\') != Text::npos) Fail("a name holding a backslash");
      if (!links.empty() && links.back()) Fail("a key below a link");
      path.push_back(WineNameRule().Folded(name));
      links.push_back(false);
    }
    if (key.names.size() > 1) {
      for (const Text& name : key.names) {
        if (name == u"." || name == u"..") Fail("a step in a key's path");
      }
    }
    links.back() = key.isLink;
    if (!keys.insert(path).second) Fail("a key the registry takes for one before it");
    if (key.isLink) {
      const TextView target = key.linkTarget;
      if (target.size() <= kHive.size() + 1 || target[kHive.size()] != u'\\' ||
          !WineNameRule().Same(target.substr(0, kHive.size()), kHive)) {
        Fail("a link whose target is outside the user's own key");
      }
      for (std::size_t at = kHive.size(); at != TextView::npos;) {
        const std::size_t next = target.find(u'\\', at + 1);
        const TextView name = target.substr(at + 1, next == TextView::npos ? next : next - at - 1);
        if (name.empty() || name == u"." || name == u"..") Fail("a target that steps elsewhere");
        at = next;
      }
      if (!key.values.empty()) Fail("a link with values");
    }
    std::set<Text> valueNames;
    for (const NamedValue& value : key.values) {
      if (!valueNames.insert(WineNameRule().Folded(value.name)).second) {
        Fail("two values the registry takes for one");
      }
    }
    values += key.values.size();
  }
  if (values != contents.valueCount) Fail("values miscounted");
  return 0;
}
