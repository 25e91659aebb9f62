// Automation's conversion of a text into another value type, as a settings
// value that carries a text under some other type code needs it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com.h"

namespace platform {

// The outcome of a conversion, reduced to what a caller can use without
// owning automation memory.
struct ConvertedValue {
  VARTYPE type = VT_EMPTY;
  // The number the value holds, little-endian and zero-extended from the
  // type's own size: the integer, the boolean (0 or 0xFFFF), the bits of a
  // floating-point number, the scaled currency units, or the low 64 bits of a
  // decimal's mantissa. 0 for every type that holds no number (empty, null,
  // texts, arrays).
  std::uint64_t bits = 0;
  // The text, for VT_BSTR only.
  std::u16string text;
};

// Converts `text` to `type` exactly as VariantChangeType(flags 0) converts a
// VT_BSTR value holding it, in the user's locale (on native builds: the
// United States conventions). Returns that call's result; `result` is filled
// only on success. Native builds cover the empty and null types, texts, the
// integer, boolean, floating-point, currency and decimal types, and byte
// arrays; they answer dates with DISP_E_TYPEMISMATCH, as they parse none.
HRESULT ConvertText(std::u16string_view text, VARTYPE type, ConvertedValue& result);

}  // namespace platform
