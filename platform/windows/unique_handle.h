// A Win32 handle owned by one object and closed when it goes.
#pragma once

#include <windows.h>

#include <memory>

namespace platform {

struct HandleCloser {
  void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// CreateFile reports failure with INVALID_HANDLE_VALUE; null is refused too
// so that an owner never holds a handle that is not one.
inline UniqueHandle OwnedHandle(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return UniqueHandle{};
  return UniqueHandle{handle};
}

}  // namespace platform
