#include "cleanup/RegistryNames.h"

#include <algorithm>
#include <vector>

namespace volmarin {
namespace {

struct CaseMapping {
  char16_t upper;
  char16_t lower;
};

constexpr CaseMapping kLowerCase[] = {
#include "cleanup/CaseFoldTable.inc"
};

// Every code unit's simple lower case, looked up directly, as names are
// compared often: made once, on the heap, where a constant table of every
// unit would add 128 KB to each program.
const std::vector<char16_t>& LowerCaseTable() {
  static const std::vector<char16_t> table = [] {
    std::vector<char16_t> lower(0x10000);
    for (std::size_t unit = 0; unit < lower.size(); ++unit) {
      lower[unit] = static_cast<char16_t>(unit);
    }
    for (const CaseMapping& mapping : kLowerCase) lower[mapping.upper] = mapping.lower;
    return lower;
  }();
  return table;
}

}  // namespace

int CompareRegistryNames(TextView a, TextView b) {
  const std::vector<char16_t>& lower = LowerCaseTable();
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char16_t x = lower[a[i]];
    const char16_t y = lower[b[i]];
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Text FoldedRegistryName(TextView name) {
  const std::vector<char16_t>& lower = LowerCaseTable();
  Text folded(name);
  for (char16_t& unit : folded) unit = lower[unit];
  return folded;
}

}  // namespace volmarin
