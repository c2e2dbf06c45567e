#pragma once

#include <ostream>

#include "cleanup/Registry.h"

namespace volmarin {

// For readable test failures: the status by name, and the registry's code.
inline void PrintTo(const RegistryResult& result, std::ostream* out) {
  static constexpr const char* kNames[] = {"Success", "Missing",   "Denied",
                                           "IsLink",  "NotAsRead", "Other"};
  *out << kNames[static_cast<int>(result.status())];
  if (result.code() != 0) *out << " " << std::hex << result.code() << std::dec;
}

}  // namespace volmarin
