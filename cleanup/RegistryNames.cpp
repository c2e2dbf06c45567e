#include "cleanup/RegistryNames.h"

#include <algorithm>
#include <iterator>

namespace volmarin {
namespace {

struct CaseMapping {
  char16_t upper;
  char16_t lower;
};

constexpr CaseMapping kLowerCase[] = {
#include "cleanup/CaseFoldTable.inc"
};

// A code unit's simple lower case: ASCII directly, the rest from the table,
// which is in code unit order (a table of every unit would add 128 KB to
// each program).
char16_t Lower(char16_t unit) {
  if (unit < 0x80) return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
  const auto found =
      std::lower_bound(std::begin(kLowerCase), std::end(kLowerCase), unit,
                       [](const CaseMapping& mapping, char16_t u) { return mapping.upper < u; });
  return found != std::end(kLowerCase) && found->upper == unit ? found->lower : unit;
}

}  // namespace

int CompareRegistryNames(TextView a, TextView b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char16_t x = Lower(a[i]);
    const char16_t y = Lower(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Text FoldedRegistryName(TextView name) {
  Text folded(name);
  for (char16_t& unit : folded) unit = Lower(unit);
  return folded;
}

}  // namespace volmarin
