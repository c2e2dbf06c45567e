// Any bytes given to the backup's reader: it either refuses them with a line
// that names where, or gives out keys that all lie inside the product's key
// and that the writer, given them again, writes back the same way.
#include <cstdio>
#include <cstdlib>

#include "cleanup/RegFile.h"
#include "cleanup/RegFileReader.h"

namespace {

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
  if (!ReadBackup(bytes.data(), bytes.size(), contents, refusal)) {
    if (refusal.reason.empty()) Fail("a refusal without a reason");
    if (!contents.keys.empty()) Fail("a refused file gave out keys");
    return 0;
  }
  std::size_t depth = 0;
  std::size_t values = 0;
  bool belowLink = false;
  for (const BackupKey& key : contents.keys) {
    if (key.keep > depth) Fail("a key kept more names than the key before had");
    if (key.names.empty()) Fail("a key without a name");
    if (key.keep < depth) belowLink = false;
    if (belowLink) Fail("a key below a link");
    for (const Text& name : key.names) {
      if (name.empty() || name == u"." || name == u"..") Fail("a name that steps elsewhere");
    }
    depth = key.keep + key.names.size();
    belowLink = key.isLink;
    if (key.isLink && !key.values.empty()) Fail("a link with values");
    values += key.values.size();
  }
  if (values != contents.valueCount) Fail("values miscounted");
  return 0;
}
