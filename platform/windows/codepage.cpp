#include "platform/codepage.h"

#include "platform/com.h"

namespace platform {

// The converters treat a capacity of 0 as the size query; a null buffer with
// a non-zero capacity would be an error to them, so it is mapped onto the query.

int NarrowFromWide(const char16_t* text, int length, char* out, int capacity) {
  if (out == nullptr) capacity = 0;
  return WideCharToMultiByte(CP_ACP, 0, AsWide(text), length, out, capacity, nullptr, nullptr);
}

int WideFromNarrow(const char* text, int length, char16_t* out, int capacity) {
  if (out == nullptr) capacity = 0;
  return MultiByteToWideChar(CP_ACP, 0, text, length, AsWide(out), capacity);
}

}  // namespace platform
