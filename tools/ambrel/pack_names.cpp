/*
 * Gives every name of one folder a name that fits a compound file's limit of 31 units and differs
 * from its siblings in more than ASCII case. AssignStoredNames keeps the names that fit in a first
 * pass, then builds short ones for the others in a second. A short name is the start of the old
 * one, '~', a hash of the whole name and the extension. IsOnlyTooLong tells whether length is the
 * only thing wrong with a name.
 */
#include "tools/ambrel/pack_names.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <set>

#include "platform/ascii.h"
#include "tools/ambrel/names.h"

namespace {

constexpr std::size_t kLongestName = 31;
// Extensions longer than this are no type's, and would leave little of the
// name itself.
constexpr std::size_t kLongestExtension = 10;
// A 32-bit hash written in hexadecimal, leading zeros included.
constexpr std::size_t kHashDigits = 8;

bool IsUrlSafe(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'-' || c == u'_' || c == u'.';
}

// Made of characters that a URL holds as they are, so that a reference to the
// short name needs no escapes.
std::u16string UrlSafe(std::u16string_view text) {
  std::u16string safe(text);
  std::replace_if(
      safe.begin(), safe.end(), [](char16_t c) { return !IsUrlSafe(c); }, u'_');
  return safe;
}

// The extension with its dot, or nothing. A name whose only dot comes first, such as ".profile",
// has none.
std::u16string ExtensionOf(std::u16string_view name) {
  const std::size_t dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos || dot == 0) return {};
  const std::u16string_view extension = name.substr(dot);
  if (extension.size() > kLongestExtension) return {};
  if (!std::all_of(extension.begin(), extension.end(), IsUrlSafe)) return {};
  return std::u16string(extension);
}

// `attempt` is mixed in last, and both steps of the mix can be undone, so each attempt on the same
// name gives a different hash.
std::uint32_t HashOf(std::u16string_view name, std::uint32_t attempt) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  const auto mix = [&](std::uint32_t unit) {
    hash ^= unit;
    hash *= 16777619u;
  };
  for (const char16_t c : name) mix(c);
  mix(attempt);
  return hash;
}

std::u16string ShortName(std::u16string_view name, std::uint32_t attempt) {
  const std::u16string extension = ExtensionOf(name);
  const std::u16string_view stem = name.substr(0, name.size() - extension.size());
  // What is left for the stem: with ".html" it is 31 - 5 - 8 - 1 = 17, and 17 + 1 + 8 + 5 makes 31
  // again. The longest extension still leaves 12.
  const std::size_t room = kLongestName - extension.size() - kHashDigits - 1;
  // The cut may fall inside a surrogate pair, but UrlSafe turns each half into '_', so no lone
  // half remains.
  std::u16string shortName = UrlSafe(stem.substr(0, std::min(room, stem.size())));
  shortName += u'~';
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  const std::uint32_t hash = HashOf(name, attempt);
  for (int shift = 28; shift >= 0; shift -= 4) shortName += kDigits[(hash >> shift) & 0xF];
  return shortName + extension;
}

std::u16string Folded(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = AsciiLower(c);
  return folded;
}

}  // namespace

// The result lines up with `names` by index. Working in sorted order settles which of two clashing
// names keeps its own: of "README" and "readme" it is the first, whatever order they came in.
std::vector<StoredName> AssignStoredNames(std::span<const std::u16string> names) {
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return ElementNameLess(names[a], names[b]); });
  std::vector<StoredName> stored(names.size());
  std::set<std::u16string> taken;
  for (const std::size_t i : order) {
    if (names[i].size() > kLongestName) {
      stored[i].reason = RenameReason::TooLong;
    } else if (!taken.insert(Folded(names[i])).second) {
      stored[i].reason = RenameReason::CaseClash;
    } else {
      stored[i].stored = names[i];
    }
  }
  // Starts only once every name that stays is in `taken`, so a short name cannot claim one that a
  // later file would have kept.
  for (const std::size_t i : order) {
    if (stored[i].reason == RenameReason::None) continue;
    for (std::uint32_t attempt = 0; stored[i].stored.empty(); ++attempt) {
      std::u16string candidate = ShortName(names[i], attempt);
      // `taken` holds folded names, so a candidate that differs from one only in case is refused
      // too, and the next attempt changes its hash.
      if (taken.insert(Folded(candidate)).second) stored[i].stored = std::move(candidate);
    }
  }
  return stored;
}

const char* RenameReasonText(RenameReason reason) {
  switch (reason) {
    case RenameReason::TooLong:
      return "longer than 31 characters";
    case RenameReason::CaseClash:
      return "the same as another name of its folder but for letter case";
    case RenameReason::None:
      break;
  }
  return "";
}

bool IsOnlyTooLong(std::u16string_view name) {
  if (name.size() <= kLongestName) return false;
  // Checked in pieces that a compound file could hold, no surrogate pair cut
  // in two.
  while (!name.empty()) {
    std::size_t piece = std::min(name.size(), kLongestName);
    // A piece that would end on a leading surrogate gives that unit to the next piece, making it
    // 30 units instead of 31. Otherwise PackNameProblem would report an unpaired surrogate in a
    // sound name.
    if (piece < name.size() && name[piece - 1] >= 0xD800 && name[piece - 1] <= 0xDBFF) --piece;
    if (!PackNameProblem(name.substr(0, piece)).empty()) return false;
    name.remove_prefix(piece);
  }
  return true;
}
