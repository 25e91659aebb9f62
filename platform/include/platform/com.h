// COM and storage vocabulary shared by the portable code: HRESULT and its
// codes, GUIDs, IUnknown, ISequentialStream and IStream. Windows builds take
// them from the SDK; native builds from the declarations of this layer.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <objbase.h>
#include <objidl.h>
#include <windows.h>
#else
#include "platform/linux/com_types.h"
#endif

#include <cstddef>

namespace platform {

// Portable code keeps 16-bit text as char16_t; the platform's wide type may be
// another type of the same size (wchar_t on Windows).
static_assert(sizeof(WCHAR) == sizeof(char16_t), "wide text must be UTF-16 units");

inline const char16_t* AsText16(const WCHAR* text) {
  return reinterpret_cast<const char16_t*>(text);
}
inline char16_t* AsText16(WCHAR* text) { return reinterpret_cast<char16_t*>(text); }
inline const WCHAR* AsWide(const char16_t* text) { return reinterpret_cast<const WCHAR*>(text); }
inline WCHAR* AsWide(char16_t* text) { return reinterpret_cast<WCHAR*>(text); }

}  // namespace platform
