#pragma once

#include "cleanup/Text.h"

namespace volmarin {

// The registry's case rule: names compared and ordered by their simple
// lower case, code unit by code unit, as Wine does. Two names it takes for
// one name the same key or value.
int CompareRegistryNames(TextView a, TextView b);
inline bool SameRegistryName(TextView a, TextView b) { return CompareRegistryNames(a, b) == 0; }
// The name as the rule sees it, to be compared exactly.
Text FoldedRegistryName(TextView name);

}  // namespace volmarin
