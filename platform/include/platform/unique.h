// One owner for every kind of system handle: a descriptor, a Win32 handle, a
// directory stream, a registry key... `Unique<Traits>` holds one value and
// closes it when it goes; `Traits` says what the value is, which value holds
// nothing and how one is closed:
//
//   struct Traits {
//     using Type = ...;
//     static constexpr Type Invalid() { ... }
//     static void Close(Type value);
//     // Optional, for types with more than one value that holds nothing:
//     static bool IsValid(Type value);
//   };
//
// COM references are not handles of this kind: they have com_ptr.h.
#pragma once

#include <utility>

namespace platform {

template <typename Traits>
class Unique {
 public:
  using Type = typename Traits::Type;

  Unique() = default;
  // Takes `value` over; a value that holds nothing is taken as nothing.
  explicit Unique(Type value) : value_(value) {}
  ~Unique() { Reset(); }
  Unique(Unique&& other) noexcept : value_(other.Release()) {}
  Unique& operator=(Unique&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Unique(const Unique&) = delete;
  Unique& operator=(const Unique&) = delete;

  static bool IsValid(Type value) {
    if constexpr (requires { Traits::IsValid(value); }) {
      return Traits::IsValid(value);
    } else {
      return value != Traits::Invalid();
    }
  }

  explicit operator bool() const { return IsValid(value_); }
  Type Get() const { return value_; }
  // Hands the value to a new owner without closing it.
  Type Release() { return std::exchange(value_, Traits::Invalid()); }
  // Closes what is held and hands out the slot, for an out parameter.
  Type* Put() {
    Reset();
    return &value_;
  }
  // Closes what is held, then holds `value`.
  void Reset(Type value = Traits::Invalid()) {
    const Type old = std::exchange(value_, value);
    if (IsValid(old)) Traits::Close(old);
  }

 private:
  Type value_ = Traits::Invalid();
};

}  // namespace platform

#ifdef _WIN32
#include <io.h>
#include <windows.h>

namespace platform {

// A descriptor of the C run-time library. Nothing of ours opens files by
// descriptor on Windows; the owner is there so that code that hands one
// about builds on every system.
struct FdTraits {
  using Type = int;
  static constexpr Type Invalid() { return -1; }
  static bool IsValid(Type fd) { return fd >= 0; }
  static void Close(Type fd) { _close(fd); }
};
using UniqueFd = Unique<FdTraits>;

// A kernel object's handle. CreateFile reports failure with
// INVALID_HANDLE_VALUE and most other calls with null: both hold nothing, so
// that an owner never holds a handle that is not one.
struct HandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return nullptr; }
  static bool IsValid(Type handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(Type handle) { CloseHandle(handle); }
};
using UniqueHandle = Unique<HandleTraits>;

// A directory search of FindFirstFile.
struct FindHandleTraits {
  using Type = HANDLE;
  static Type Invalid() { return INVALID_HANDLE_VALUE; }
  static void Close(Type search) { FindClose(search); }
};
using UniqueFindHandle = Unique<FindHandleTraits>;

// An open registry key.
struct RegistryKeyTraits {
  using Type = HKEY;
  static constexpr Type Invalid() { return nullptr; }
  static void Close(Type key) { RegCloseKey(key); }
};
using UniqueRegistryKey = Unique<RegistryKeyTraits>;

// A loaded module (LoadLibrary).
struct ModuleTraits {
  using Type = HMODULE;
  static constexpr Type Invalid() { return nullptr; }
  static void Close(Type module) { FreeLibrary(module); }
};
using UniqueModule = Unique<ModuleTraits>;

}  // namespace platform
#else
#include <dirent.h>
#include <unistd.h>

#include <cstdio>

namespace platform {

// A file descriptor.
struct FdTraits {
  using Type = int;
  static constexpr Type Invalid() { return -1; }
  static bool IsValid(Type fd) { return fd >= 0; }
  static void Close(Type fd) { close(fd); }
};
using UniqueFd = Unique<FdTraits>;

// A directory stream of opendir/fdopendir.
struct DirTraits {
  using Type = DIR*;
  static constexpr Type Invalid() { return nullptr; }
  static void Close(Type dir) { closedir(dir); }
};
using UniqueDir = Unique<DirTraits>;

// A stdio stream.
struct FileStreamTraits {
  using Type = std::FILE*;
  static constexpr Type Invalid() { return nullptr; }
  static void Close(Type file) { std::fclose(file); }
};
using UniqueFileStream = Unique<FileStreamTraits>;

}  // namespace platform
#endif
