/*
 * Replaces the program's plain global operator new and delete with malloc and free, so that
 * allocations made while an AllocationFaults object lives are counted and a chosen one throws.
 */
#include "tests/support/AllocationFaults.h"

#include <cstdlib>
#include <new>

namespace volmarin::testing {
namespace {

// One thread runs the tests; the counts are plain.
bool armed = false;
long counted = 0;
long failAt = 0;

void* Allocate(std::size_t size) {
  // The count rises before the comparison, so a failAt of 0 never matches; with 2, the second
  // allocation throws and the third succeeds.
  if (armed && ++counted == failAt) throw std::bad_alloc();
  // malloc may answer a size of 0 with null, which would pass for exhausted memory.
  if (void* memory = std::malloc(size ? size : 1)) return memory;
  throw std::bad_alloc();
}

}  // namespace

AllocationFaults::AllocationFaults(long fail) {
  counted = 0;
  failAt = fail;
  armed = true;
}

AllocationFaults::~AllocationFaults() { armed = false; }

long AllocationFaults::Counted() const { return counted; }

}  // namespace volmarin::testing

void* operator new(std::size_t size) { return volmarin::testing::Allocate(size); }
void* operator new[](std::size_t size) { return volmarin::testing::Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
