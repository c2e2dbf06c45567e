/*
 * Folds all 65,536 code units once into a table, through which names are then compared and folded
 * unit by unit.
 */
#include "cleanup/RegistryNames.h"

#include <algorithm>

namespace volmarin {

NameRule::NameRule(const std::function<char16_t(char16_t)>& fold) : folded_(0x10000) {
  // The counter is wider than char16_t, which would wrap from 0xFFFF to 0 and never end the loop.
  for (std::size_t unit = 0; unit < folded_.size(); ++unit) {
    folded_[unit] = fold(static_cast<char16_t>(unit));
  }
}

int NameRule::Compare(TextView a, TextView b) const {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const char16_t x = folded_[a[i]];
    const char16_t y = folded_[b[i]];
    if (x != y) return x < y ? -1 : 1;
  }
  // Equal so far, so the shorter name sorts first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

Text NameRule::Folded(TextView name) const {
  Text folded(name);
  for (char16_t& unit : folded) unit = folded_[unit];
  return folded;
}

}  // namespace volmarin
