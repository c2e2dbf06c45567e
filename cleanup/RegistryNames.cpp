#include "cleanup/RegistryNames.h"

#include <algorithm>
#include <array>

namespace volmarin {
namespace {

struct CaseMapping {
  char16_t upper;
  char16_t lower;
};

constexpr CaseMapping kLowerCase[] = {
#include "cleanup/CaseFoldTable.inc"
};

// Every code unit's lower case, looked up directly: names are compared often.
const std::array<char16_t, 0x10000>& LowerCaseTable() {
  static const auto table = [] {
    std::array<char16_t, 0x10000> lower{};
    for (std::size_t unit = 0; unit < lower.size(); ++unit)
      lower[unit] = static_cast<char16_t>(unit);
    for (const CaseMapping& mapping : kLowerCase) lower[mapping.upper] = mapping.lower;
    return lower;
  }();
  return table;
}

}  // namespace

int CompareRegistryNames(TextView a, TextView b) {
  const auto& lower = LowerCaseTable();
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char16_t x = lower[a[i]];
    const char16_t y = lower[b[i]];
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Text FoldedRegistryName(TextView name) {
  const auto& lower = LowerCaseTable();
  Text folded(name);
  for (char16_t& unit : folded) unit = lower[unit];
  return folded;
}

}  // namespace volmarin
