/*
 * Converts text to a requested Automation type by coercing a BSTR variant in place, then reports
 * the resulting type tag with either raw number bits or text. A scoped guard frees whatever the
 * variant holds on every return path, and the caller's result is written only after the conversion
 * has succeeded.
 */
#include "platform/variant.h"

#include <oleauto.h>

#include <cstring>

namespace platform {

namespace {

// Owns one VARIANT and clears it, whatever it came to hold, when it goes.
class ScopedVariant {
 public:
  ScopedVariant() { VariantInit(&value); }
  ~ScopedVariant() { VariantClear(&value); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;

  VARIANT* Get() { return &value; }

 private:
  VARIANT value;
};

// Copies the bytes, not the numeric value, so nothing is sign-extended and a float keeps its bit
// pattern: a 16-bit -1 gives 0xFFFF. Windows is little-endian, so the bytes land at the low end.
template <typename T>
std::uint64_t ZeroExtended(T number) {
  static_assert(sizeof(T) <= sizeof(std::uint64_t));
  std::uint64_t bits = 0;
  std::memcpy(&bits, &number, sizeof(T));
  return bits;
}

std::uint64_t NumberBits(VARIANT& v) {
  switch (V_VT(&v)) {
    case VT_I1:
      return ZeroExtended(V_I1(&v));
    case VT_UI1:
      return ZeroExtended(V_UI1(&v));
    case VT_I2:
      return ZeroExtended(V_I2(&v));
    case VT_UI2:
      return ZeroExtended(V_UI2(&v));
    case VT_BOOL:
      return ZeroExtended(V_BOOL(&v));
    case VT_I4:
      return ZeroExtended(V_I4(&v));
    case VT_UI4:
      return ZeroExtended(V_UI4(&v));
    case VT_INT:
      return ZeroExtended(V_INT(&v));
    case VT_UINT:
      return ZeroExtended(V_UINT(&v));
    case VT_ERROR:
      return ZeroExtended(V_ERROR(&v));
    case VT_R4:
      return ZeroExtended(V_R4(&v));
    case VT_I8:
      return ZeroExtended(V_I8(&v));
    case VT_UI8:
      return ZeroExtended(V_UI8(&v));
    case VT_R8:
      return ZeroExtended(V_R8(&v));
    case VT_DATE:
      return ZeroExtended(V_DATE(&v));
    // Currency is an integer scaled by 10,000: 1.5 gives 15000.
    case VT_CY:
      return ZeroExtended(V_CY(&v).int64);
    case VT_DECIMAL:
      return ZeroExtended(V_DECIMAL(&v).Lo64);
    default:
      return 0;
  }
}

}  // namespace

HRESULT ConvertText(std::u16string_view text, VARTYPE type, ConvertedValue& result) {
  ScopedVariant value;
  V_BSTR(value.Get()) = SysAllocStringLen(AsWide(text.data()), static_cast<UINT>(text.size()));
  if (V_BSTR(value.Get()) == nullptr) return E_OUTOFMEMORY;
  // Tagged only once the allocation has succeeded, since a null BSTR under this tag would read as
  // an empty string.
  V_VT(value.Get()) = VT_BSTR;

  const HRESULT hr = VariantChangeType(value.Get(), value.Get(), 0, type);
  if (FAILED(hr)) return hr;

  result.type = V_VT(value.Get());
  result.bits = NumberBits(*value.Get());
  result.text.clear();
  if (result.type == VT_BSTR) {
    const BSTR converted = V_BSTR(value.Get());
    // The stored length is used, so embedded nulls survive.
    result.text.assign(AsText16(converted), SysStringLen(converted));
  }
  return S_OK;
}

}  // namespace platform
