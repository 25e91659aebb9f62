#include "package/settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "codec/content_stream.h"
#include "codec/memory_stream.h"
#include "platform/variant.h"

namespace {

constexpr char16_t kSettingsStreamName[] = u"_settings";
constexpr DWORD kSettingsStreamMode = STGM_READ | STGM_SHARE_EXCLUSIVE;
constexpr ULONG kChunkBytes = 2000;
constexpr std::uint32_t kGrowthStep = 4096;
// Decoded settings are rarely more than five times their coded size.
constexpr std::uint64_t kDecodedPerCodedByte = 5;
constexpr int kTextUnits = 256;
constexpr std::size_t kMaxVersionDigits = 10;
constexpr std::size_t kClassIdBytes = 16;

// One value as it came out of the stream.
struct SettingsValue {
  VARTYPE type = VT_EMPTY;
  // The value's number, zero-extended; 0 for texts and objects.
  std::uint64_t bits = 0;
  // Only a VT_BSTR value has a text: a text field given any other value is
  // left empty, so a number or an object never passes for a text.
  std::u16string text;

  void Clear() {
    type = VT_EMPTY;
    bits = 0;
    text.clear();
  }
  bool Flag() const { return (bits & 0xFFFF) != 0; }
  std::int32_t Integer() const {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
  }
};

int FixedSizeOf(VARTYPE type) {
  switch (type) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_BOOL:
    case VT_UI2:
      return 2;
    case VT_I4:
    case VT_R4:
    case VT_ERROR:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
      return 4;
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    default:
      return 0;
  }
}

bool IsObject(VARTYPE type) { return type == VT_DISPATCH || type == VT_UNKNOWN; }

// Reads values one after another from the decoded settings bytes, starting
// at the stream's position and moving it on.
class SettingsValueReader {
 public:
  explicit SettingsValueReader(MemoryStream& data) : data(data) {}

  // False when the value cannot be read; the position then stands wherever
  // the failing step left it.
  bool Read(SettingsValue& value) {
    value.Clear();
    std::uint64_t type = 0;
    if (!TakeNumber(2, type)) return false;
    value.type = static_cast<VARTYPE>(type);
    if (IsObject(value.type)) {
      SkipObject();
      return true;
    }
    if (const int size = FixedSizeOf(value.type)) return TakeNumber(size, value.bits);
    return ReadText(value);
  }

 private:
  std::uint64_t Remaining() const {
    return data.Position() < data.Size() ? data.Size() - data.Position() : 0;
  }
  const std::uint8_t* Cursor() const { return data.Data() + data.Position(); }
  void Advance(std::uint64_t count) { data.SetPosition(data.Position() + count); }

  // A little-endian number of `size` bytes; a value cut short by the end of
  // the data counts as unreadable rather than as padded with zeros.
  bool TakeNumber(int size, std::uint64_t& number) {
    if (Remaining() < static_cast<std::uint64_t>(size)) return false;
    const std::uint8_t* bytes = Cursor();
    number = 0;
    for (int i = size - 1; i >= 0; --i) number = (number << 8) | bytes[i];
    Advance(static_cast<std::uint64_t>(size));
    return true;
  }

  // An object would name a class for the loader to create and run. Nothing
  // is ever created from package data: the class id is stepped over, as a
  // load of an unknown class leaves the stream, and the value stays empty.
  void SkipObject() { Advance(std::min<std::uint64_t>(kClassIdBytes, Remaining())); }

  bool ReadText(SettingsValue& value) {
    std::uint64_t count = 0;
    if (!TakeNumber(4, count)) return false;
    std::u16string text;
    if (count != 0 && !TakeText(count, text)) return false;
    if (value.type == VT_BSTR) {
      value.text = std::move(text);
      return true;
    }
    platform::ConvertedValue converted;
    if (FAILED(platform::ConvertText(text, value.type, converted))) return false;
    value.type = converted.type;
    value.bits = converted.bits;
    return true;
  }

  // `count` covers the characters and their terminator. It is checked
  // against the bytes that are there before anything is allocated, so a
  // damaged count costs nothing; odd counts hold no whole text.
  bool TakeText(std::uint64_t count, std::u16string& text) {
    if (count % 2 != 0 || count > Remaining()) return false;
    const std::uint8_t* bytes = Cursor();
    const std::uint64_t units = (count - 2) / 2;
    for (std::uint64_t i = 0; i < units; ++i) {
      const auto unit = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      if (unit == 0) break;
      text.push_back(unit);
    }
    Advance(count);
    return true;
  }

  MemoryStream& data;
};

// Walks the value sequence that the format version calls for and stores each
// value in its field.
class SettingsLoad {
 public:
  SettingsLoad(SettingsValueReader& reader, PackageSettings& settings)
      : reader(reader), settings(settings) {}

  void Run() {
    if (!Text(settings.versionText)) return;
    const std::uint32_t version = FormatVersionOf(settings.versionText.Text());
    if (version >= 17 && !Drop()) return;
    if (!Text(settings.startFile) || !Flag(settings.passwordRequired) || !Password() ||
        !Text(settings.textA) || !Flag(settings.flagA) || !Flag(settings.flagB) ||
        !Text(settings.textB) || !Text(settings.textC)) {
      return;
    }
    TextOrEmpty(settings.textD);
    if (version < 14 || !Flag(settings.flagC)) return;
    if (version < 15 || !Flag(settings.flagD) || !Flag(settings.flagE) || !Text(settings.textE)) {
      return;
    }
    if (version < 16 || !Text(settings.textF)) return;
    if (version < 17 || !Flag(settings.flagF) || !Flag(settings.flagG) || !Flag(settings.flagH)) {
      return;
    }
    TextOrEmpty(settings.textG);
    if (version < 19 || !Integer(settings.integerA)) return;
    WideTextOrEmpty(settings.wideTextA);
  }

 private:
  bool Text(NarrowBuffer& field) {
    if (!reader.Read(value)) return false;
    field.AssignWide(value.text.c_str());
    return true;
  }
  bool Flag(bool& field) {
    if (!reader.Read(value)) return false;
    field = value.Flag();
    return true;
  }
  bool Integer(std::int32_t& field) {
    if (!reader.Read(value)) return false;
    field = value.Integer();
    return true;
  }
  bool Drop() { return reader.Read(value); }
  // Read whether or not the package asks for a password, so the values after
  // it stand where they should; kept only when it does.
  bool Password() {
    if (!reader.Read(value)) return false;
    if (settings.passwordRequired) settings.password.AssignWide(value.text.c_str());
    return true;
  }
  void TextOrEmpty(NarrowBuffer& field) {
    if (!Text(field)) field.Assign("");
  }
  void WideTextOrEmpty(WideBuffer& field) {
    field.Assign(reader.Read(value) ? value.text.c_str() : u"");
  }

  SettingsValueReader& reader;
  PackageSettings& settings;
  SettingsValue value;
};

std::unique_ptr<platform::StorageStream> OpenSettingsStream(platform::Storage& storage) {
  std::unique_ptr<platform::StorageStream> stream;
  const HRESULT hr = storage.OpenStream(kSettingsStreamName, kSettingsStreamMode, stream);
  if (SUCCEEDED(hr) && stream) return stream;
  switch (hr) {
    case STG_E_ACCESSDENIED:
    case STG_E_SHAREVIOLATION:
    case STG_E_LOCKVIOLATION:
      throw SettingsFailure{"Could not open file settings - access denied"};
    case STG_E_PATHNOTFOUND:
      // Nothing is ever written into the new stream: it reads as empty and
      // leaves every field at its default.
      if (SUCCEEDED(storage.CreateStream(kSettingsStreamName, kSettingsStreamMode, stream)) &&
          stream) {
        return stream;
      }
      throw SettingsFailure{"Could not open or create file settings"};
    default:
      throw SettingsFailure{"Could not open file settings"};
  }
}

void ReadWholeStream(platform::StorageStream& stream, MemoryStream& raw) {
  std::array<std::uint8_t, kChunkBytes> chunk{};
  ULONG delivered = 0;
  do {
    delivered = 0;
    if (FAILED(stream.Read(chunk.data(), kChunkBytes, &delivered))) {
      throw SettingsFailure{"Cannot read settings data"};
    }
    raw.Write(chunk.data(), delivered, nullptr);
  } while (delivered == kChunkBytes);
}

std::uint32_t DecodedReserveFor(std::uint64_t codedSize) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      kDecodedPerCodedByte * codedSize, std::numeric_limits<std::uint32_t>::max()));
}

// The stored bytes turn back into the plain value sequence as a content
// stream's payload of both kinds does.
void LoadFromStoredBytes(std::span<const std::uint8_t> stored, PackageSettings& settings) {
  MemoryStream plain(DecodedReserveFor(stored.size()), kGrowthStep, nullptr);
  DecodeContentPayload(ContentEncoding{.scrambled = true, .compressed = true}, stored, plain);
  plain.Rewind();
  SettingsValueReader reader(plain);
  SettingsLoad(reader, settings).Run();
}

void LoadFromStream(platform::StorageStream& stream, PackageSettings& settings) {
  MemoryStream raw(kChunkBytes, kGrowthStep, nullptr);
  ReadWholeStream(stream, raw);
  LoadFromStoredBytes({raw.Data(), static_cast<std::size_t>(raw.Size())}, settings);
}

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// As atoi reads a number, with out-of-range values clamped to 32 bits.
std::int32_t LeadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min(value * 10 + (text[i] - '0'), kLimit);
  }
  if (negative) value = -value;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

PackageSettings::PackageSettings() { Reset(); }

void PackageSettings::Reset() {
  for (NarrowBuffer* text : {&versionText, &startFile, &password, &textA, &textB, &textC, &textD,
                             &textE, &textF, &textG}) {
    text->Resize(kTextUnits);
  }
  wideTextA.Resize(kTextUnits);
  flagA = false;
  passwordRequired = false;
  flagB = false;
  flagC = true;
  flagD = false;
  flagE = false;
  flagF = false;
  flagG = false;
  flagH = false;
  integerA = -1;
}

std::uint32_t FormatVersionOf(const char* versionText) {
  std::string digits;
  const char* at = versionText != nullptr ? versionText : "";
  while (*at != '\0' && digits.size() < kMaxVersionDigits) {
    if (*at == '.' && *++at == '\0') break;
    digits.push_back(*at++);
  }
  return static_cast<std::uint32_t>(LeadingInteger(digits));
}

void LoadSettingsFromBytes(PackageSettings& settings, const std::uint8_t* stored,
                           std::size_t size) {
  settings.Reset();
  try {
    LoadFromStoredBytes({stored, size}, settings);
  } catch (...) {
    // As for a stream: what was read stands, the rest keeps its defaults.
  }
}

void LoadSettings(PackageSettings& settings, platform::Storage& storage) {
  settings.Reset();
  const std::unique_ptr<platform::StorageStream> stream = OpenSettingsStream(storage);
  try {
    LoadFromStream(*stream, settings);
  } catch (...) {
    // Whatever went wrong once the stream was open (a failing read, memory,
    // damaged data), the fields read so far stand and the rest keep their
    // defaults; the package is then shown with what could be read.
  }
}
