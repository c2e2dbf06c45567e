#pragma once

#include <functional>
#include <vector>

#include "cleanup/Text.h"

namespace volmarin {

// The registry's case rule: two names are one when they are the same code
// unit by code unit once each unit is put in one case by the registry's own
// table, which differs between systems and is asked of the system the
// program runs on (Registry::Names). Names are ordered by the same units.
class NameRule {
 public:
  // `fold` gives one unit in that case; it is asked once for every unit.
  explicit NameRule(const std::function<char16_t(char16_t)>& fold);

  char16_t Fold(char16_t unit) const { return folded_[unit]; }
  int Compare(TextView a, TextView b) const;
  bool Same(TextView a, TextView b) const { return a.size() == b.size() && Compare(a, b) == 0; }
  // The name as the rule sees it, to be compared exactly.
  Text Folded(TextView name) const;

 private:
  std::vector<char16_t> folded_;  // every unit's, looked up directly
};

}  // namespace volmarin
