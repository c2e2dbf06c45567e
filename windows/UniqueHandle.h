#pragma once

#include <windows.h>

#include <utility>

namespace volmarin {

// Owns one handle of the kind `Traits` describes and closes it exactly once.
// Traits give the handle type, the value that means "none" and how to close.
template <typename Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != Traits::None(); }
  Handle release() { return std::exchange(handle_, Traits::None()); }
  void reset(Handle handle = Traits::None()) {
    if (handle_ != Traits::None()) Traits::Close(handle_);
    handle_ = handle;
  }
  // Where a function that gives its handle through a pointer puts it: the
  // handle held until now is closed first, and "none" stays when it gives none.
  Handle* put() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Traits::None();
};

struct RegistryKeyTraits {
  using Handle = HKEY;
  static Handle None() { return nullptr; }
  static void Close(Handle key) { RegCloseKey(key); }
};
// An open registry key; predefined root keys are never owned.
using UniqueKey = UniqueHandle<RegistryKeyTraits>;

struct FileTraits {
  using Handle = HANDLE;
  static Handle None() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle file) { CloseHandle(file); }
};
using UniqueFile = UniqueHandle<FileTraits>;

// A kernel object that is no file: an event, a thread, a process.
struct KernelObjectTraits {
  using Handle = HANDLE;
  static Handle None() { return nullptr; }
  static void Close(Handle object) { CloseHandle(object); }
};
using UniqueKernelObject = UniqueHandle<KernelObjectTraits>;

struct FindTraits {
  using Handle = HANDLE;
  static Handle None() { return INVALID_HANDLE_VALUE; }
  static void Close(Handle search) { FindClose(search); }
};
using UniqueFind = UniqueHandle<FindTraits>;

struct LibraryTraits {
  using Handle = HMODULE;
  static Handle None() { return nullptr; }
  static void Close(Handle library) { FreeLibrary(library); }
};
using UniqueLibrary = UniqueHandle<LibraryTraits>;

// What the system allocated with LocalAlloc for the caller: a SID's text, a
// security descriptor.
struct LocalMemoryTraits {
  using Handle = void*;
  static Handle None() { return nullptr; }
  static void Close(Handle memory) { LocalFree(memory); }
};
using UniqueLocalMemory = UniqueHandle<LocalMemoryTraits>;

struct GdiObjectTraits {
  using Handle = HGDIOBJ;
  static Handle None() { return nullptr; }
  static void Close(Handle object) { DeleteObject(object); }
};
using UniqueGdiObject = UniqueHandle<GdiObjectTraits>;

}  // namespace volmarin
