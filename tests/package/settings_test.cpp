#include "package/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "platform/variant.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Serves one stream's bytes, and fails the Read that `failingRead` counts
// (from 0) when asked to.
class FakeStream : public platform::StorageStream {
 public:
  FakeStream(Bytes bytes, int failingRead, std::vector<ULONG>& requests)
      : bytes(std::move(bytes)), failingRead(failingRead), requests(requests) {}

  HRESULT Read(void* buffer, ULONG count, ULONG* delivered) override {
    if (delivered != nullptr) *delivered = 0;
    const int index = static_cast<int>(requests.size());
    requests.push_back(count);
    if (index == failingRead) return STG_E_READFAULT;
    const std::size_t n = std::min<std::size_t>(count, bytes.size() - at);
    if (n != 0) std::memcpy(buffer, bytes.data() + at, n);
    at += n;
    if (delivered != nullptr) *delivered = static_cast<ULONG>(n);
    return S_OK;
  }

 private:
  Bytes bytes;
  std::size_t at = 0;
  int failingRead;
  std::vector<ULONG>& requests;
};

// A root storage that holds nothing but the settings stream, answering with
// the results a test sets.
class FakeStorage : public platform::Storage {
 public:
  Bytes settings;
  HRESULT openResult = S_OK;
  HRESULT createResult = STG_E_ACCESSDENIED;
  int failingRead = -1;

  std::vector<ULONG> readRequests;
  std::u16string openedName;
  std::optional<DWORD> openMode;
  std::optional<DWORD> createMode;

  HRESULT OpenStorage(const char16_t*, DWORD, std::unique_ptr<Storage>&) override {
    return STG_E_FILENOTFOUND;
  }
  HRESULT OpenStream(const char16_t* name, DWORD mode,
                     std::unique_ptr<platform::StorageStream>& opened) override {
    openedName = name;
    openMode = mode;
    if (FAILED(openResult)) return openResult;
    opened = std::make_unique<FakeStream>(settings, failingRead, readRequests);
    return S_OK;
  }
  HRESULT CreateStream(const char16_t* name, DWORD mode,
                       std::unique_ptr<platform::StorageStream>& created) override {
    createMode = mode;
    if (std::u16string(name) != u"_settings") return STG_E_INVALIDNAME;
    if (FAILED(createResult)) return createResult;
    created = std::make_unique<FakeStream>(Bytes{}, -1, readRequests);
    return S_OK;
  }
};

void LoadStored(PackageSettings& settings, const Bytes& stored) {
  FakeStorage storage;
  storage.settings = stored;
  LoadSettings(settings, storage);
}

void LoadValues(PackageSettings& settings, const Bytes& valueSequence) {
  LoadStored(settings, EncodeSettingsStream(valueSequence));
}

// Every field away from its default, so that a value the loader took and one
// it did not take can be told apart.
SettingsValues Distinct(const std::u16string& versionText) {
  SettingsValues v;
  v.versionText = versionText;
  v.droppedText = u"dropped";
  v.startFile = u"pages/index.htm";
  v.passwordRequired = true;
  v.password = u"Open Sesame";
  v.textA = u"text A";
  v.flagA = true;
  v.flagB = true;
  v.textB = u"text B";
  v.textC = u"text C";
  v.textD = u"text D";
  v.flagC = false;
  v.flagD = true;
  v.flagE = true;
  v.textE = u"text E";
  v.textF = u"text F";
  v.flagF = true;
  v.flagG = true;
  v.flagH = true;
  v.textG = u"text G";
  v.integerA = 1234567;
  v.wideTextA = u"wide \u00FC\u2603";
  return v;
}

// The values of Distinct(), one writer step per value number; `replace`
// swaps in other bytes for one value.
class Sequence {
 public:
  Sequence(const std::u16string& versionText, bool withValueTwo)
      : values(Distinct(versionText)), withValueTwo(withValueTwo) {}

  Sequence& Replace(int number, Bytes bytes) {
    replacement = number;
    replacementBytes = std::move(bytes);
    return *this;
  }

  // All 22 values (21 without value 2), whatever the version asks for.
  Bytes AllValues() const {
    SettingsValueWriter out;
    for (int n = 1; n <= 22; ++n) {
      if (n == 2 && !withValueTwo) continue;
      if (n == replacement) {
        out.Raw(replacementBytes);
      } else {
        Write(out, n);
      }
    }
    return out.Take();
  }

 private:
  void Write(SettingsValueWriter& out, int n) const {
    const SettingsValues& v = values;
    switch (n) {
      case 1:
        out.Text(v.versionText);
        break;
      case 2:
        out.Text(v.droppedText);
        break;
      case 3:
        out.Text(v.startFile);
        break;
      case 4:
        out.Bool(v.passwordRequired);
        break;
      case 5:
        out.Text(v.password);
        break;
      case 6:
        out.Text(v.textA);
        break;
      case 7:
        out.Bool(v.flagA);
        break;
      case 8:
        out.Bool(v.flagB);
        break;
      case 9:
        out.Text(v.textB);
        break;
      case 10:
        out.Text(v.textC);
        break;
      case 11:
        out.Text(v.textD);
        break;
      case 12:
        out.Bool(v.flagC);
        break;
      case 13:
        out.Bool(v.flagD);
        break;
      case 14:
        out.Bool(v.flagE);
        break;
      case 15:
        out.Text(v.textE);
        break;
      case 16:
        out.Text(v.textF);
        break;
      case 17:
        out.Bool(v.flagF);
        break;
      case 18:
        out.Bool(v.flagG);
        break;
      case 19:
        out.Bool(v.flagH);
        break;
      case 20:
        out.Text(v.textG);
        break;
      case 21:
        out.Int32(v.integerA);
        break;
      case 22:
        out.Text(v.wideTextA);
        break;
    }
  }

  SettingsValues values;
  bool withValueTwo;
  int replacement = 0;
  Bytes replacementBytes;
};

// What a load of Distinct() should have stored: the values numbered up to
// `last`, except `emptied`, which is left empty; defaults for the rest.
void ExpectLoaded(const PackageSettings& s, const char* versionText, int last, int emptied = 0) {
  const auto taken = [&](int n) { return n <= last && n != emptied; };
  EXPECT_STREQ(s.versionText.Text(), versionText);
  EXPECT_STREQ(s.startFile.Text(), taken(3) ? "pages/index.htm" : "");
  EXPECT_EQ(s.passwordRequired, taken(4));
  EXPECT_STREQ(s.password.Text(), taken(5) ? "Open Sesame" : "");
  EXPECT_STREQ(s.textA.Text(), taken(6) ? "text A" : "");
  EXPECT_EQ(s.flagA, taken(7));
  EXPECT_EQ(s.flagB, taken(8));
  EXPECT_STREQ(s.textB.Text(), taken(9) ? "text B" : "");
  EXPECT_STREQ(s.textC.Text(), taken(10) ? "text C" : "");
  EXPECT_STREQ(s.textD.Text(), taken(11) ? "text D" : "");
  EXPECT_EQ(s.flagC, !taken(12));
  EXPECT_EQ(s.flagD, taken(13));
  EXPECT_EQ(s.flagE, taken(14));
  EXPECT_STREQ(s.textE.Text(), taken(15) ? "text E" : "");
  EXPECT_STREQ(s.textF.Text(), taken(16) ? "text F" : "");
  EXPECT_EQ(s.flagF, taken(17));
  EXPECT_EQ(s.flagG, taken(18));
  EXPECT_EQ(s.flagH, taken(19));
  EXPECT_STREQ(s.textG.Text(), taken(20) ? "text G" : "");
  EXPECT_EQ(s.integerA, taken(21) ? 1234567 : -1);
  EXPECT_EQ(std::u16string(s.wideTextA.Text()), taken(22) ? u"wide \u00FC\u2603" : u"");
}

void ExpectDefaults(const PackageSettings& s) { ExpectLoaded(s, "", 0); }

// A value that is read whole and then fails: a text that no 64-bit integer
// can be made of.
Bytes UnconvertibleValue() {
  return SettingsValueWriter().TypedText(VT_I8, u"not a number").Take();
}

TEST(PackageSettings, StartsAtTheDefaults) {
  const PackageSettings settings;
  ExpectDefaults(settings);
  EXPECT_TRUE(settings.flagC);
  EXPECT_EQ(settings.integerA, -1);
}

TEST(FormatVersion, TakesTheFirstTenCharactersWithoutTheirDots) {
  const struct {
    const char* text;
    std::uint32_t expected;
  } cases[] = {
      {"1.4", 14},
      {"1.9", 19},
      {"", 0},
      {"2", 2},
      {" 17", 17},
      {"17abc", 17},
      {"v1.9", 0},   // a leading letter gives no digits
      {"1..7", 1},   // the second dot is copied and stops atoi
      {"1.9.", 19},  // a trailing dot ends the walk
      {".", 0},
      {".5", 5},
      {"1.2.3.4.5.6.7.8.9.0.1", 1234567890},
      {"000000000019", 0},  // the 11th and 12th characters are cut off
      {"-1", 0xFFFFFFFFu},  // negative counts higher than every version
      {"-1.5", static_cast<std::uint32_t>(-15)},
      {"99999999999", 2147483647},  // clamped, as a 32-bit atoi result
  };
  for (const auto& c : cases) EXPECT_EQ(FormatVersionOf(c.text), c.expected) << c.text;
}

TEST(LoadSettings, VersionDecidesHowFarTheSequenceGoes) {
  // Every case carries all the values; those past the version's last one
  // must be left alone.
  const struct {
    const char* version;
    bool valueTwo;
    int last;
  } cases[] = {
      {"1.3", false, 11}, {"1.4", false, 12},  {"1.5", false, 15},          {"1.6", false, 16},
      {"1.7", true, 20},  {"1.8", true, 20},   {"1.9", true, 22},           {"2.0", true, 22},
      {"-1", true, 22},   {"v1.9", false, 11}, {"000000000019", false, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::u16string version(c.version, c.version + std::strlen(c.version));
    PackageSettings settings;
    LoadValues(settings, Sequence(version, c.valueTwo).AllValues());
    ExpectLoaded(settings, c.version, c.last);
  }
}

TEST(LoadSettings, FailingValueEndsTheLoadOrEmptiesItsField) {
  const struct {
    int broken;
    int last;  // the last value stored
    bool goesOn;
  } cases[] = {
      {2, 1, false},  {3, 2, false},   {5, 4, false},   {10, 9, false},
      {11, 22, true}, {12, 11, false}, {15, 14, false}, {16, 15, false},
      {20, 22, true}, {21, 20, false}, {22, 22, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken);
    PackageSettings settings;
    LoadValues(settings,
               Sequence(u"1.9", true).Replace(c.broken, UnconvertibleValue()).AllValues());
    ExpectLoaded(settings, "1.9", c.last, c.goesOn ? c.broken : 0);
  }
}

TEST(LoadSettings, PasswordIsReadButDroppedWhenNoneIsRequired) {
  const Bytes notRequired = SettingsValueWriter().Bool(false).Take();
  PackageSettings settings;
  LoadValues(settings, Sequence(u"1.9", true).Replace(4, notRequired).AllValues());
  EXPECT_FALSE(settings.passwordRequired);
  EXPECT_STREQ(settings.password.Text(), "");
  EXPECT_STREQ(settings.textA.Text(), "text A") << "value 5 was stepped over";

  // A broken value 5 ends the load all the same.
  SettingsValueWriter prefix;
  prefix.Text(u"1.3").Text(u"pages/index.htm").Bool(false).Raw(UnconvertibleValue());
  prefix.Text(u"text A");
  LoadValues(settings, prefix.Take());
  EXPECT_STREQ(settings.startFile.Text(), "pages/index.htm");
  EXPECT_STREQ(settings.textA.Text(), "");
}

// Version 1.3 values with value 4 (passwordRequired) and 3 (startFile) given
// as raw bytes, followed by value 5 onwards.
Bytes WithValues3And4(const Bytes& value3, const Bytes& value4) {
  SettingsValueWriter out;
  out.Text(u"1.3").Raw(value3).Raw(value4).Text(u"pw").Text(u"text A");
  return out.Take();
}

TEST(LoadSettings, FlagIsTrueWhenItsLow16BitsAreNotZero) {
  const Bytes start = SettingsValueWriter().Text(u"s").Take();
  const struct {
    VARTYPE type;
    Bytes bytes;
    bool expected;
  } cases[] = {
      {VT_BOOL, {0xFF, 0xFF}, true},
      {VT_BOOL, {0x01, 0x00}, true},
      {VT_BOOL, {0x00, 0x80}, true},
      {VT_BOOL, {0x00, 0x00}, false},
      {VT_UI1, {0x80}, true},
      {VT_I4, {0x00, 0x01, 0x00, 0x00}, true},
      {VT_I4, {0x00, 0x00, 0x01, 0x00}, false},
      {VT_R8, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, false},  // 1.0: its low bits are zero
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " first byte " << int{c.bytes[0]});
    PackageSettings settings;
    LoadValues(settings,
               WithValues3And4(start, SettingsValueWriter().TypeCode(c.type).Raw(c.bytes).Take()));
    EXPECT_EQ(settings.passwordRequired, c.expected);
    EXPECT_STREQ(settings.textA.Text(), "text A") << "the value took exactly its size";
  }
}

TEST(LoadSettings, TextCountsThatHoldNoTextFailTheValue) {
  const Bytes required = SettingsValueWriter().Bool(true).Take();
  const auto text = [](std::uint32_t count, Bytes body) {
    return SettingsValueWriter().TypeCode(VT_BSTR).UInt32(count).Raw(body).Take();
  };
  const struct {
    const char* name;
    Bytes value3;
    const char* startFile;
    bool readOn;
  } cases[] = {
      {"count 0", text(0, {}), "", true},
      {"count 2", text(2, {0, 0}), "", true},
      {"embedded zero", text(8, {'a', 0, 0, 0, 'b', 0, 0, 0}), "a", true},
      {"count 1", text(1, {0, 0}), "", false},
      {"odd count", text(5, {'a', 0, 'b', 0, 0}), "", false},
      {"count past the end", text(4000, {'a', 0, 0, 0}), "", false},
      {"huge count", text(0xFFFFFFFEu, {'a', 0, 0, 0}), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageSettings settings;
    LoadValues(settings, WithValues3And4(c.value3, required));
    EXPECT_STREQ(settings.startFile.Text(), c.startFile);
    EXPECT_EQ(settings.passwordRequired, c.readOn);
    EXPECT_STREQ(settings.password.Text(), c.readOn ? "pw" : "");
  }
}

TEST(LoadSettings, ObjectValuesAreSteppedOverWithoutLoadingThem) {
  // A class id that names a real, creatable class: loading it would create
  // an object chosen by the file.
  const Bytes classId = {0x00, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
  for (const VARTYPE type : {VARTYPE{VT_UNKNOWN}, VARTYPE{VT_DISPATCH}}) {
    SCOPED_TRACE(type);
    const Bytes object = SettingsValueWriter().TypeCode(type).Raw(classId).Take();
    PackageSettings settings;
    LoadValues(settings, Sequence(u"1.9", true).Replace(6, object).AllValues());
    ExpectLoaded(settings, "1.9", 22, 6);

    LoadValues(settings, Sequence(u"1.9", true).Replace(7, object).AllValues());
    ExpectLoaded(settings, "1.9", 22, 7);

    // An object cut short by the end of the data ends the load quietly.
    SettingsValueWriter cut;
    cut.Text(u"1.3").Text(u"start").TypeCode(type).Raw(Bytes(classId.begin(), classId.begin() + 5));
    LoadValues(settings, cut.Take());
    EXPECT_STREQ(settings.startFile.Text(), "start");
    EXPECT_FALSE(settings.passwordRequired);
  }
}

TEST(LoadSettings, TextsUnderOtherTypeCodesAreConverted) {
  const struct {
    const char* name;
    int position;
    Bytes value;
    bool readOn;
  } cases[] = {
      {"empty type at a text", 6, SettingsValueWriter().TypedText(VT_EMPTY, u"dropped").Take(),
       true},
      {"decimal at a text", 6, SettingsValueWriter().TypedText(VT_DECIMAL, u"12").Take(), true},
      {"unknown type code", 6, SettingsValueWriter().TypedText(15, u"1").Take(), false},
      {"unsigned from a negative", 6, SettingsValueWriter().TypedText(VT_UI8, u"-1").Take(), false},
      {"byte array at a flag", 7,
       SettingsValueWriter().TypedText(static_cast<VARTYPE>(VT_ARRAY | VT_UI1), u"x").Take(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageSettings settings;
    LoadValues(settings, Sequence(u"1.9", true).Replace(c.position, c.value).AllValues());
    if (c.readOn) {
      ExpectLoaded(settings, "1.9", 22, c.position);
    } else {
      ExpectLoaded(settings, "1.9", c.position - 1);
    }
  }

  PackageSettings settings;
  LoadValues(settings, Sequence(u"1.9", true)
                           .Replace(7, SettingsValueWriter().TypedText(VT_I8, u"5").Take())
                           .AllValues());
  EXPECT_TRUE(settings.flagA);
  LoadValues(settings, Sequence(u"1.9", true)
                           .Replace(7, SettingsValueWriter().TypedText(VT_I8, u"65536").Take())
                           .AllValues());
  EXPECT_FALSE(settings.flagA);
  LoadValues(settings,
             Sequence(u"1.9", true)
                 .Replace(21, SettingsValueWriter().TypedText(VT_DECIMAL, u"12345.6789").Take())
                 .AllValues());
  EXPECT_EQ(settings.integerA, 123456789) << "the low bits of the decimal's mantissa";
}

TEST(LoadSettings, EmptyStreamLeavesEveryDefault) {
  PackageSettings settings;
  LoadValues(settings, Sequence(u"1.9", true).AllValues());
  ASSERT_TRUE(settings.passwordRequired);

  EXPECT_NO_THROW(LoadStored(settings, {}));
  ExpectDefaults(settings);
}

TEST(LoadSettings, ValueCutShortByTheEndIsNotTaken) {
  const Bytes halfFlag = SettingsValueWriter().Text(u"1.3").Text(u"s").TypeCode(VT_BOOL).Take();
  for (const Bytes& tail : {Bytes{0xFF}, Bytes{}}) {
    Bytes sequence = halfFlag;
    sequence.insert(sequence.end(), tail.begin(), tail.end());
    PackageSettings settings;
    LoadValues(settings, sequence);
    EXPECT_STREQ(settings.startFile.Text(), "s");
    EXPECT_FALSE(settings.passwordRequired);
  }
}

TEST(LoadSettings, LongStreamIsReadInChunksToItsEnd) {
  std::mt19937 random(7);
  std::u16string longText;
  for (int i = 0; i < 3000; ++i) longText.push_back(static_cast<char16_t>(u'!' + random() % 94));
  SettingsValues values = Distinct(u"1.9");
  values.startFile = longText;
  FakeStorage storage;
  storage.settings = EncodeSettingsStream(EncodeSettingsValues(values));
  ASSERT_GT(storage.settings.size(), 4000u);
  PackageSettings settings;
  LoadSettings(settings, storage);
  EXPECT_EQ(std::string(settings.startFile.Text()), std::string(longText.begin(), longText.end()));
  EXPECT_EQ(std::u16string(settings.wideTextA.Text()), values.wideTextA);

  // A stream of exactly two chunks ends with a read that delivers nothing.
  storage.settings.resize(4000);
  storage.readRequests.clear();
  LoadSettings(settings, storage);
  EXPECT_EQ(storage.readRequests, (std::vector<ULONG>{2000, 2000, 2000}));
}

TEST(LoadSettings, FailingReadEndsTheLoadQuietly) {
  const Bytes stored = EncodeSettingsStream(Sequence(u"1.9", true).AllValues());
  for (const int failing : {0, 1}) {
    SCOPED_TRACE(failing);
    FakeStorage storage;
    storage.settings = stored;
    if (failing == 1) storage.settings.resize(2500);  // the second read is needed
    storage.failingRead = failing;
    PackageSettings settings;
    EXPECT_NO_THROW(LoadSettings(settings, storage));
    ExpectDefaults(settings);
  }
}

TEST(LoadSettings, RandomBytesNeverEscapeTheLoader) {
  std::mt19937 random(20240601);
  for (int round = 0; round < 200; ++round) {
    Bytes bytes(random() % 600);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    PackageSettings settings;
    // Both as stored bytes (decoded into noise) and as a value sequence
    // (read value by value).
    EXPECT_NO_THROW(LoadStored(settings, bytes));
    EXPECT_NO_THROW(LoadValues(settings, bytes));
    // A sound start, then noise.
    Bytes tail = Sequence(u"1.9", true).AllValues();
    tail.resize(random() % tail.size());
    tail.insert(tail.end(), bytes.begin(), bytes.end());
    EXPECT_NO_THROW(LoadValues(settings, tail));
  }
}

TEST(LoadSettings, StreamIsOpenedForReadingOnly) {
  FakeStorage storage;
  PackageSettings settings;
  LoadSettings(settings, storage);
  EXPECT_EQ(storage.openedName, u"_settings");
  EXPECT_EQ(storage.openMode, STGM_READ | STGM_SHARE_EXCLUSIVE);
  EXPECT_FALSE(storage.createMode.has_value());
}

TEST(LoadSettings, OpenFailuresRaiseTheirMessage) {
  const struct {
    HRESULT open;
    HRESULT create;
    const char* message;  // null: no failure, the defaults
  } cases[] = {
      {STG_E_ACCESSDENIED, S_OK, "Could not open file settings - access denied"},
      {STG_E_SHAREVIOLATION, S_OK, "Could not open file settings - access denied"},
      {STG_E_LOCKVIOLATION, S_OK, "Could not open file settings - access denied"},
      {STG_E_PATHNOTFOUND, S_OK, nullptr},
      {STG_E_PATHNOTFOUND, STG_E_ACCESSDENIED, "Could not open or create file settings"},
      {STG_E_FILENOTFOUND, S_OK, "Could not open file settings"},
      {STG_E_INVALIDNAME, S_OK, "Could not open file settings"},
      {E_FAIL, S_OK, "Could not open file settings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.open << " " << c.create);
    FakeStorage storage;
    storage.openResult = c.open;
    storage.createResult = c.create;
    PackageSettings settings;
    settings.startFile.Assign("left over");
    const char* raised = nullptr;
    try {
      LoadSettings(settings, storage);
    } catch (const SettingsFailure& failure) {
      raised = failure.text;
    }
    if (c.message == nullptr) {
      EXPECT_EQ(raised, nullptr);
      EXPECT_EQ(storage.createMode, STGM_READ | STGM_SHARE_EXCLUSIVE);
    } else {
      ASSERT_NE(raised, nullptr);
      EXPECT_STREQ(raised, c.message);
    }
    ExpectDefaults(settings);
  }
}

// What the platform's conversion answers, as measured on Windows (Wine 8,
// United States locale); native builds must answer the same.
TEST(SettingsTextConversion, AnswersAsTheWindowsConversion) {
  const auto array = [](VARTYPE flags, VARTYPE base) { return static_cast<VARTYPE>(flags | base); };
  const struct {
    VARTYPE type;
    const char16_t* text;
    HRESULT hr;
    std::uint64_t bits;
  } cases[] = {
      {VT_EMPTY, u"anything", S_OK, 0},
      {VT_NULL, u"", S_OK, 0},
      {VT_I8, u"1", S_OK, 1},
      {VT_I8, u" 42 ", S_OK, 42},
      {VT_I8, u"\t9", S_OK, 9},
      {VT_I8, u"-1", S_OK, ~std::uint64_t{0}},
      {VT_I8, u"+7", S_OK, 7},
      {VT_I8, u"2.5", S_OK, 2},
      {VT_I8, u"3.5", S_OK, 4},
      {VT_I8, u"2.50000001", S_OK, 3},
      {VT_I8, u"-2.5", S_OK, static_cast<std::uint64_t>(-2)},
      {VT_I8, u".5", S_OK, 0},
      {VT_I8, u"1e3", S_OK, 1000},
      {VT_I8, u"15e-1", S_OK, 2},
      {VT_I8, u"1,000", S_OK, 1000},
      {VT_I8, u"&H10", S_OK, 16},
      {VT_I8, u"&h1f", S_OK, 31},
      {VT_I8, u"&O17", S_OK, 15},
      {VT_I8, u"(5)", S_OK, static_cast<std::uint64_t>(-5)},
      {VT_I8, u"5-", S_OK, static_cast<std::uint64_t>(-5)},
      {VT_I8, u"$5", S_OK, 5},
      {VT_I8, u"-9223372036854775808", S_OK, std::uint64_t{1} << 63},
      {VT_I8, u"", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u" ", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"abc", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"12abc", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"0x10", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"--5", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"1 2", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"1.2.3", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"1e", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"(5", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"&O8", DISP_E_TYPEMISMATCH, 0},
      {VT_I8, u"9223372036854775808", DISP_E_OVERFLOW, 0},
      {VT_I8, u"1e19", DISP_E_OVERFLOW, 0},
      {VT_I8, u"1e400", DISP_E_OVERFLOW, 0},
      {VT_UI8, u"18446744073709551615", S_OK, ~std::uint64_t{0}},
      {VT_UI8, u"-0.5", S_OK, 0},
      {VT_UI8, u"-1", DISP_E_OVERFLOW, 0},
      {VT_DECIMAL, u"12345.6789", S_OK, 123456789},
      {VT_DECIMAL, u"1.50", S_OK, 15},
      {VT_DECIMAL, u"-1", S_OK, 1},
      {VT_DECIMAL, u"1e3", S_OK, 1000},
      {VT_DECIMAL, u"79228162514264337593543950335", S_OK, ~std::uint64_t{0}},
      {VT_DECIMAL, u"1.23456789012345678901234567890", S_OK, 0x46BEC9B16E398115},
      {VT_DECIMAL, u"79228162514264337593543950336", DISP_E_OVERFLOW, 0},
      {VT_DECIMAL, u"abc", DISP_E_TYPEMISMATCH, 0},
      {VT_I4, u"-1", S_OK, 0xFFFFFFFF},
      {VT_I4, u"&HFFFFFFFF", S_OK, 0xFFFFFFFF},
      {VT_I4, u"2147483648", DISP_E_OVERFLOW, 0},
      {VT_I2, u"-32768", S_OK, 0x8000},
      {VT_I2, u"&HFFFF", S_OK, 0xFFFF},
      {VT_I2, u"32768", DISP_E_OVERFLOW, 0},
      {VT_UI1, u"255", S_OK, 0xFF},
      {VT_UI1, u"256", DISP_E_OVERFLOW, 0},
      {VT_UI1, u"-1", DISP_E_OVERFLOW, 0},
      {VT_I1, u"-128", S_OK, 0x80},
      {VT_I1, u"-129", DISP_E_OVERFLOW, 0},
      {VT_BOOL, u"True", S_OK, 0xFFFF},
      {VT_BOOL, u"false", S_OK, 0},
      {VT_BOOL, u"#TRUE#", S_OK, 0xFFFF},
      {VT_BOOL, u"0", S_OK, 0},
      {VT_BOOL, u"-0.4", S_OK, 0xFFFF},
      {VT_BOOL, u"65536", S_OK, 0xFFFF},
      {VT_BOOL, u" true ", DISP_E_TYPEMISMATCH, 0},
      {VT_BOOL, u"yes", DISP_E_TYPEMISMATCH, 0},
      {VT_R8, u"1.5", S_OK, 0x3FF8000000000000},
      {VT_R8, u"1E-2", S_OK, 0x3F847AE147AE147B},
      {VT_R4, u"1", S_OK, 0x3F800000},
      {VT_CY, u"1", S_OK, 10000},
      {VT_CY, u"1E-2", S_OK, 100},
      {array(VT_ARRAY, VT_UI1), u"x", S_OK, 0},
      {array(VT_ARRAY, VT_I2), u"1", DISP_E_TYPEMISMATCH, 0},
      {array(VT_BYREF, VT_I4), u"1", DISP_E_TYPEMISMATCH, 0},
      {array(VT_ARRAY, VT_EMPTY), u"1", DISP_E_BADVARTYPE, 0},
      {array(VT_VECTOR, VT_I4), u"1", DISP_E_BADVARTYPE, 0},
      {VT_VARIANT, u"1", DISP_E_TYPEMISMATCH, 0},
      {VT_ERROR, u"1", DISP_E_TYPEMISMATCH, 0},
      {VT_DISPATCH, u"1", DISP_E_TYPEMISMATCH, 0},
      {VT_RECORD, u"1", DISP_E_TYPEMISMATCH, 0},
      {15, u"1", DISP_E_BADVARTYPE, 0},
      {VT_VOID, u"1", DISP_E_BADVARTYPE, 0},
      {64, u"1", DISP_E_BADVARTYPE, 0},
      {0xFFFF, u"1", DISP_E_BADVARTYPE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "type " << c.type << " text \""
                 << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text))
                 << "\"");
    platform::ConvertedValue value;
    const HRESULT hr = platform::ConvertText(c.text, c.type, value);
    EXPECT_EQ(hr, c.hr);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(value.type, c.type);
      EXPECT_EQ(value.bits, c.bits);
    }
  }

  platform::ConvertedValue text;
  ASSERT_EQ(platform::ConvertText(u"as it is", VT_BSTR, text), S_OK);
  EXPECT_EQ(text.type, VT_BSTR);
  EXPECT_EQ(text.text, u"as it is");
}

}  // namespace
