#pragma once

namespace volmarin::testing {

// Counts the allocations this program makes while armed and fails the one
// chosen, once, with std::bad_alloc: a way to run out of memory at any point.
class AllocationFaults {
 public:
  // Counting starts; the `failAt`-th allocation from now fails (0: none).
  explicit AllocationFaults(long failAt = 0);
  AllocationFaults(const AllocationFaults&) = delete;
  AllocationFaults& operator=(const AllocationFaults&) = delete;
  ~AllocationFaults();

  long Counted() const;
};

}  // namespace volmarin::testing
