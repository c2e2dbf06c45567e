/*
 * Maps the names that parameterize the store tests to factories, with the Windows store built in
 * only where the platform has it.
 */
#include <stdexcept>

#include "tests/support/TestStore.h"

namespace volmarin::testing {

std::unique_ptr<TestStore> MakeMemoryTestStore();
#ifdef _WIN32
std::unique_ptr<TestStore> MakeWindowsTestStore();
#endif

std::vector<std::string> AvailableStoreNames() {
#ifdef _WIN32
  return {"memory", "windows"};
#else
  return {"memory"};
#endif
}

std::unique_ptr<TestStore> MakeTestStore(const std::string& name) {
  if (name == "memory") return MakeMemoryTestStore();
#ifdef _WIN32
  if (name == "windows") return MakeWindowsTestStore();
#endif
  // An unknown name, or "windows" on another platform, throws.
  throw std::invalid_argument("no such store: " + name);
}

}  // namespace volmarin::testing
