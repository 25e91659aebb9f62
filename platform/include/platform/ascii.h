// Letter case of ASCII alone, for names, keys and protocol words: A-Z and
// a-z trade places and every other unit, non-ASCII included, stays as it is.
// Never the locale's, so that a comparison gives the same answer everywhere.
#pragma once

#include <algorithm>
#include <string_view>
#include <type_traits>

template <typename Char>
constexpr Char AsciiLower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <typename Char>
constexpr Char AsciiUpper(Char c) {
  return c >= Char('a') && c <= Char('z') ? static_cast<Char>(c - Char('a') + Char('A')) : c;
}

namespace ascii_detail {

template <typename Char>
constexpr bool EqualFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  return std::ranges::equal(a, b, [](Char x, Char y) { return AsciiLower(x) == AsciiLower(y); });
}

// Units compare by their value after folding, as unsigned numbers.
template <typename Char>
constexpr bool LessFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  using Unit = std::make_unsigned_t<Char>;
  return std::ranges::lexicographical_compare(a, b, [](Char x, Char y) {
    return static_cast<Unit>(AsciiLower(x)) < static_cast<Unit>(AsciiLower(y));
  });
}

}  // namespace ascii_detail

// Whether the texts are the same but for the case of ASCII letters.
constexpr bool AsciiEqualFolded(std::string_view a, std::string_view b) {
  return ascii_detail::EqualFolded(a, b);
}
constexpr bool AsciiEqualFolded(std::u16string_view a, std::u16string_view b) {
  return ascii_detail::EqualFolded(a, b);
}

// Whether `a` sorts before `b` with ASCII letters folded to lower case.
constexpr bool AsciiLessFolded(std::u16string_view a, std::u16string_view b) {
  return ascii_detail::LessFolded(a, b);
}
