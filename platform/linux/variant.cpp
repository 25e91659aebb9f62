// The automation text conversion for native builds. It follows what the
// Windows conversion answers in the United States locale: white space around
// the number, a sign before or after it, parentheses for a negative number, a
// "$" sign, "," between digits, a decimal point, an exponent, &H and &O for
// hexadecimal and octal; integers are rounded half to even; results that do
// not fit the type are DISP_E_OVERFLOW, texts that are no number
// DISP_E_TYPEMISMATCH, type codes that name no value type DISP_E_BADVARTYPE.
#include "platform/variant.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "platform/ascii.h"

namespace platform {

namespace {

__extension__ typedef unsigned __int128 UInt128;

// A number as the text wrote it: digits × 10^exponent, or an &H/&O value.
struct ParsedNumber {
  bool negative = false;
  bool radixForm = false;
  std::uint64_t radixValue = 0;
  bool radixOverflow = false;
  std::string digits;  // without leading zeros; empty for zero
  int exponent = 0;
};

bool IsBlank(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r' ||
         c == u'\u00A0';
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int RadixDigit(char16_t c, int radix) {
  int d = -1;
  if (IsDigit(c)) d = c - u'0';
  if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
  if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
  return d < radix ? d : -1;
}

// Reads one text position after another; every step says whether it matched.
class NumberScanner {
 public:
  explicit NumberScanner(std::u16string_view text) : text(text) {}

  bool Parse(ParsedNumber& number) {
    Affixes(number, true);
    if (!(RadixNumber(number) || DecimalNumber(number))) return false;
    Affixes(number, false);
    return at == text.size() && openParen == closeParen;
  }

 private:
  bool Peek(char16_t c) const { return at < text.size() && text[at] == c; }
  bool PeekFolded(char16_t lower) const { return at < text.size() && (text[at] | 0x20) == lower; }

  // White space, signs, "$" and parentheses before (leading) or after the
  // digits; each of them at most once on each side.
  void Affixes(ParsedNumber& number, bool leading) {
    bool sign = false;
    bool currency = false;
    while (at < text.size()) {
      const char16_t c = text[at];
      if (IsBlank(c)) {
        ++at;
      } else if ((c == u'+' || c == u'-') && !sign) {
        sign = true;
        if (c == u'-') number.negative = true;
        ++at;
      } else if (c == u'$' && !currency) {
        currency = true;
        ++at;
      } else if (leading && c == u'(' && openParen == 0) {
        openParen = 1;
        number.negative = true;
        ++at;
      } else if (!leading && c == u')' && openParen == 1 && closeParen == 0) {
        closeParen = 1;
        ++at;
      } else {
        return;
      }
    }
  }

  bool RadixNumber(ParsedNumber& number) {
    if (!Peek(u'&') || at + 1 >= text.size()) return false;
    const char16_t marker = static_cast<char16_t>(text[at + 1] | 0x20);
    const int radix = marker == u'h' ? 16 : marker == u'o' ? 8 : 0;
    if (radix == 0) return false;
    std::size_t next = at + 2;
    int count = 0;
    for (; next < text.size(); ++next, ++count) {
      const int d = RadixDigit(text[next], radix);
      if (d < 0) break;
      const std::uint64_t headroom =
          std::numeric_limits<std::uint64_t>::max() >> (radix == 16 ? 4 : 3);
      if (number.radixValue > headroom) number.radixOverflow = true;
      number.radixValue =
          number.radixValue * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    }
    if (count == 0) return false;
    // Patterns above 2^63 overflow every type, as they do on Windows.
    if (number.radixValue > (std::uint64_t{1} << 63)) number.radixOverflow = true;
    at = next;
    number.radixForm = true;
    // Hexadecimal and octal forms are taken as bit patterns: a sign in front
    // does not make them negative.
    number.negative = false;
    return true;
  }

  bool DecimalNumber(ParsedNumber& number) {
    int digitCount = 0;
    bool point = false;
    for (; at < text.size(); ++at) {
      const char16_t c = text[at];
      if (IsDigit(c)) {
        AddDigit(number, c, point);
        ++digitCount;
      } else if (c == u',' && digitCount > 0 && !point) {
        continue;
      } else if (c == u'.' && !point) {
        point = true;
      } else {
        break;
      }
    }
    if (digitCount == 0) return false;
    return PeekFolded(u'e') ? Exponent(number) : true;
  }

  static void AddDigit(ParsedNumber& number, char16_t c, bool afterPoint) {
    if (afterPoint) --number.exponent;
    if (number.digits.empty() && c == u'0') return;
    number.digits.push_back(static_cast<char>(c));
  }

  bool Exponent(ParsedNumber& number) {
    std::size_t next = at + 1;
    bool negative = false;
    if (next < text.size() && (text[next] == u'+' || text[next] == u'-')) {
      negative = text[next] == u'-';
      ++next;
    }
    long value = 0;
    int count = 0;
    for (; next < text.size() && IsDigit(text[next]); ++next, ++count) {
      if (value < 100000) value = value * 10 + (text[next] - u'0');
    }
    if (count == 0) return false;
    at = next;
    number.exponent += static_cast<int>(negative ? -value : value);
    return true;
  }

  std::u16string_view text;
  std::size_t at = 0;
  int openParen = 0;
  int closeParen = 0;
};

void DropTrailingZeros(ParsedNumber& number) {
  while (!number.digits.empty() && number.digits.back() == '0') {
    number.digits.pop_back();
    ++number.exponent;
  }
}

// Digits enough to overflow every type this file converts to.
constexpr int kTooManyDigits = 38;

// The magnitude rounded half to even with `scale` digits kept after the
// point; false when it does not fit 128 bits.
bool RoundedMagnitude(const ParsedNumber& number, int scale, UInt128& magnitude) {
  magnitude = 0;
  if (number.radixForm) {
    magnitude = number.radixValue;
    for (int i = 0; i < scale; ++i) magnitude *= 10;
    return !number.radixOverflow;
  }
  if (number.digits.empty()) return true;
  const std::string& digits = number.digits;
  const long shift = static_cast<long>(number.exponent) + scale;
  const long kept = static_cast<long>(digits.size()) + shift;
  if (kept > kTooManyDigits) return false;
  for (long i = 0; i < kept; ++i) {
    const std::size_t index = static_cast<std::size_t>(i);
    magnitude = magnitude * 10 + (index < digits.size() ? digits[index] - '0' : 0);
  }
  if (kept < 0 || static_cast<std::size_t>(kept) >= digits.size()) return true;
  const std::size_t first = static_cast<std::size_t>(kept);
  const char dropped = digits[first];
  const bool moreAfter = digits.find_first_not_of('0', first + 1) != std::string::npos;
  const bool odd = (magnitude & 1) != 0;
  if (dropped > '5' || (dropped == '5' && (moreAfter || odd))) ++magnitude;
  return true;
}

struct IntegerRange {
  std::uint64_t bits;  // width of the type, as a mask
  bool isSigned;
};

IntegerRange RangeOf(VARTYPE type) {
  switch (type) {
    case VT_I1:
      return {0xFF, true};
    case VT_UI1:
      return {0xFF, false};
    case VT_I2:
      return {0xFFFF, true};
    case VT_UI2:
      return {0xFFFF, false};
    case VT_I4:
    case VT_INT:
      return {0xFFFFFFFF, true};
    case VT_UI4:
    case VT_UINT:
      return {0xFFFFFFFF, false};
    case VT_I8:
      return {~std::uint64_t{0}, true};
    default:
      return {~std::uint64_t{0}, false};
  }
}

HRESULT ToInteger(const ParsedNumber& number, VARTYPE type, int scale, std::uint64_t& bits) {
  const IntegerRange range = RangeOf(type);
  UInt128 magnitude = 0;
  if (!RoundedMagnitude(number, scale, magnitude)) return DISP_E_OVERFLOW;
  const UInt128 positiveLimit = range.isSigned ? range.bits >> 1 : range.bits;
  if (number.radixForm) {
    // A bit pattern up to the type's width stands for its two's complement;
    // of 64-bit patterns only those up to the sign bit alone are taken.
    const UInt128 widest = range.bits <= 0xFFFFFFFF ? UInt128{range.bits} : UInt128{1} << 63;
    if (magnitude > widest) return DISP_E_OVERFLOW;
  } else if (number.negative && magnitude != 0) {
    if (!range.isSigned || magnitude > positiveLimit + 1) return DISP_E_OVERFLOW;
    magnitude = (~magnitude + 1);
  } else if (magnitude > positiveLimit) {
    return DISP_E_OVERFLOW;
  }
  bits = static_cast<std::uint64_t>(magnitude) & range.bits;
  return S_OK;
}

HRESULT ToDouble(const ParsedNumber& number, double& value) {
  if (number.radixForm) {
    value = static_cast<double>(number.radixValue);
    return number.radixOverflow ? DISP_E_OVERFLOW : S_OK;
  }
  const std::string spelled = (number.negative ? "-" : "") +
                              (number.digits.empty() ? std::string("0") : number.digits) + "e" +
                              std::to_string(number.exponent);
  value = std::strtod(spelled.c_str(), nullptr);
  return std::isinf(value) ? DISP_E_OVERFLOW : S_OK;
}

template <typename T>
std::uint64_t BitsOf(T number) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &number, sizeof(T));
  return bits;
}

// The 96-bit mantissa of a decimal, with at most 28 digits after the point;
// digits that do not fit are rounded away. Only its low 64 bits are kept.
HRESULT ToDecimal(ParsedNumber number, std::uint64_t& bits) {
  constexpr UInt128 kMaxMantissa = (UInt128{1} << 96) - 1;
  constexpr int kMaxScale = 28;
  DropTrailingZeros(number);
  int scale = number.exponent < 0 ? -number.exponent : 0;
  if (scale > kMaxScale + kTooManyDigits) scale = kMaxScale + kTooManyDigits;
  UInt128 mantissa = 0;
  for (;;) {
    const bool fits = RoundedMagnitude(number, scale, mantissa) && mantissa <= kMaxMantissa;
    if (fits && scale <= kMaxScale) break;
    if (scale == 0) return DISP_E_OVERFLOW;
    --scale;
  }
  bits = static_cast<std::uint64_t>(mantissa);
  return S_OK;
}

bool EqualsFolded(std::u16string_view text, std::u16string_view lowerWord) {
  return AsciiEqualFolded(text, lowerWord);
}

HRESULT ToBoolean(std::u16string_view text, const ParsedNumber* number, std::uint64_t& bits) {
  constexpr std::uint64_t kTrue = 0xFFFF;
  if (number == nullptr) {
    if (EqualsFolded(text, u"true") || text == u"#TRUE#") {
      bits = kTrue;
      return S_OK;
    }
    if (EqualsFolded(text, u"false") || text == u"#FALSE#") {
      bits = 0;
      return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
  }
  if (number->radixForm) {
    if (number->radixOverflow || number->radixValue > 0xFFFF) return DISP_E_OVERFLOW;
    bits = number->radixValue != 0 ? kTrue : 0;
    return S_OK;
  }
  double value = 0;
  const HRESULT hr = ToDouble(*number, value);
  if (FAILED(hr)) return hr;
  bits = value != 0 ? kTrue : 0;
  return S_OK;
}

bool IsIntegerType(VARTYPE type) {
  switch (type) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
      return true;
    default:
      return false;
  }
}

bool IsNumericType(VARTYPE type) {
  return IsIntegerType(type) || type == VT_BOOL || type == VT_R4 || type == VT_R8 ||
         type == VT_CY || type == VT_DECIMAL;
}

HRESULT ToNumber(std::u16string_view text, VARTYPE type, std::uint64_t& bits) {
  ParsedNumber number;
  const bool parsed = NumberScanner(text).Parse(number);
  if (type == VT_BOOL) return ToBoolean(text, parsed ? &number : nullptr, bits);
  if (!parsed) return DISP_E_TYPEMISMATCH;
  if (IsIntegerType(type)) return ToInteger(number, type, 0, bits);
  if (type == VT_CY) return ToInteger(number, VT_I8, 4, bits);
  if (type == VT_DECIMAL) return ToDecimal(number, bits);
  double value = 0;
  const HRESULT hr = ToDouble(number, value);
  if (FAILED(hr)) return hr;
  if (type == VT_R8) {
    bits = BitsOf(value);
    return S_OK;
  }
  if (std::fabs(value) > FLT_MAX) return DISP_E_OVERFLOW;
  bits = BitsOf(static_cast<float>(value));
  return S_OK;
}

// Base types that an array or a reference may be made of.
bool CanBeReferenced(VARTYPE base) {
  return (base >= VT_I2 && base <= VT_DECIMAL) || (base >= VT_I1 && base <= VT_UINT) ||
         base == VT_RECORD;
}

// Types that name a value but that no text converts to.
bool RefusesText(VARTYPE type) {
  return type == VT_DATE || type == VT_DISPATCH || type == VT_ERROR || type == VT_VARIANT ||
         type == VT_UNKNOWN || type == VT_RECORD;
}

HRESULT ToFlaggedType(VARTYPE type) {
  const VARTYPE base = type & VT_TYPEMASK;
  const VARTYPE flags = type & static_cast<VARTYPE>(~VT_TYPEMASK);
  if ((flags & (VT_VECTOR | VT_RESERVED)) != 0 || !CanBeReferenced(base)) return DISP_E_BADVARTYPE;
  // A text becomes an array of its bytes; nothing else takes a text.
  return flags == VT_ARRAY && base == VT_UI1 ? S_OK : DISP_E_TYPEMISMATCH;
}

}  // namespace

HRESULT ConvertText(std::u16string_view text, VARTYPE type, ConvertedValue& result) {
  std::uint64_t bits = 0;
  HRESULT hr = S_OK;
  if ((type & static_cast<VARTYPE>(~VT_TYPEMASK)) != 0) {
    hr = ToFlaggedType(type);
  } else if (IsNumericType(type)) {
    hr = ToNumber(text, type, bits);
  } else if (RefusesText(type)) {
    hr = DISP_E_TYPEMISMATCH;
  } else if (type != VT_EMPTY && type != VT_NULL && type != VT_BSTR) {
    hr = DISP_E_BADVARTYPE;
  }
  if (FAILED(hr)) return hr;
  result.type = type;
  result.bits = bits;
  result.text = type == VT_BSTR ? std::u16string(text) : std::u16string();
  return S_OK;
}

}  // namespace platform
