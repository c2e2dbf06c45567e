#include "tests/support/SmallStack.h"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace volmarin::testing {
namespace {

// Room for the work's own frames and the sanitizers', nothing like what
// thousands of nested calls would need.
constexpr std::size_t kStackBytes = 256 * 1024;

#ifdef _WIN32
DWORD WINAPI Run(void* work) {
#else
void* Run(void* work) {
#endif
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}

}  // namespace

void RunOnSmallStack(const std::function<void()>& work) {
  void* argument = const_cast<std::function<void()>*>(&work);
#ifdef _WIN32
  const HANDLE thread =
      CreateThread(nullptr, kStackBytes, Run, argument, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) throw std::runtime_error("no thread");
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
#else
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attributes, Run, argument);
  pthread_attr_destroy(&attributes);
  if (started != 0) throw std::runtime_error("no thread");
  pthread_join(thread, nullptr);
#endif
}

}  // namespace volmarin::testing
