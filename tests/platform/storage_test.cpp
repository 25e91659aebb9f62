/*
 * Checks reading and writing of compound files through the platform storage interface, result code
 * by result code. One fixture writes a package once, shares it among its tests and opens it in
 * many ways; another gives each test an empty folder in which a builder creates a file, commits or
 * abandons it, and the reader then checks the outcome. Objects own what they open, so the tests
 * steer holds and commits by resetting pointers: a child or stream still open blocks a commit, and
 * an open element keeps its file held. Where fork exists, a child process reads a locked file and
 * walks damaged ones, and reports back through its exit status.
 */
#include "platform/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

// The tests that run a second process need fork, which only POSIX systems
// have.
#if __has_include(<sys/wait.h>)
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
// Turns on the tests near the end that fork, along with their helpers.
#define AMBREL_HAVE_FORK 1
#endif
#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
// Set only in builds with AddressSanitizer whose leak-check header is present; HasLeaks reports no
// leak in other builds.
#define AMBREL_HAVE_LEAK_CHECK 1
#endif

namespace {

namespace fs = std::filesystem;
using platform::CreateStorageFile;
using platform::OpenStorageFile;
using platform::Storage;
using platform::StorageBuilder;
using platform::StorageFileBuilder;
using platform::StorageStream;

// The share flag is needed even for plain reading: STGM_READ alone is refused with
// STG_E_INVALIDFLAG, as the mode tests below show.
constexpr DWORD kReadAlone = STGM_READ | STGM_SHARE_EXCLUSIVE;

// What an open meets while another reader holds the file: on Windows the
// system's share conflict `windows`; natively readers never keep each other
// out, since files there are replaced rather than written in place.
HRESULT WhileHeld(HRESULT windows) {
#ifdef _WIN32
  return windows;
#else
  // Marks the parameter as used, since only the Windows branch returns it.
  static_cast<void>(windows);
  return S_OK;
#endif
}
// The size of one read request. Expected read sizes are worked out from it, and kEven is made an
// exact multiple of it.
constexpr ULONG kChunk = 2000;
constexpr char16_t kLongestName[] = u"abcdefghijabcdefghijabcdefghijA";  // 31 units
// One unit more than a compound file can hold, as its name field has 32 units including the
// terminator. The builder refuses this name, while the reader just does not find it.
constexpr char16_t kTooLongName[] = u"abcdefghijabcdefghijabcdefghijAB";

// Results are compared as text so that a failed check prints the code in hex instead of a negative
// decimal. The text takes ten characters and a terminator, which fit the buffer.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Names for test traces: ASCII as it is, every other unit as '?'.
std::string Printable(const char16_t* name) {
  // Null names are among the test cases, so they need a trace too.
  if (name == nullptr) return "(null)";
  std::string text;
  for (; *name != u'\0'; ++name) text += *name < 0x80 ? static_cast<char>(*name) : '?';
  return text;
}

// The same size and seed give the same bytes on every platform, because the standard fixes the
// minstd_rand sequence. Streams with different seeds get different content, so mixing them up
// shows in a comparison.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::minstd_rand generator(seed);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(generator() >> 8);
  return bytes;
}

// Takes the characters without a terminator: "abc" becomes three bytes.
std::vector<std::uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Paths as the request path writes them: with backslashes.
std::u16string PathText(const fs::path& path) {
  // Going through u16string gives the same text type on every platform; only the separators are
  // left to change.
  std::u16string text = path.u16string();
  std::replace(text.begin(), text.end(), u'/', u'\\');
  return text;
}

// The reverse of PathText, for the case that opens the package by a path with forward slashes.
std::u16string WithSlashes(std::u16string text) {
  std::replace(text.begin(), text.end(), u'\\', u'/');
  return text;
}

// Works on its own copy, so the caller's path keeps its case. Units outside a to z stay as they
// are.
std::u16string UpperAscii(std::u16string text) {
  for (char16_t& unit : text)
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  return text;
}

// A folder of its own under the system's temporary folder, removed with
// everything in it.
class TempFolder {
 public:
  // Tries up to 100 random names. When none can be taken path_ stays empty, which the fixtures
  // check before they use the folder.
  TempFolder() {
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "ambrel-storage-%08x", static_cast<unsigned>(seed()));
      const fs::path candidate = fs::temp_directory_path() / name;
      // create_directory gives false for a folder that already exists, so one that belongs to
      // another run is never taken over and later deleted.
      if (fs::create_directory(candidate)) path_ = candidate;
    }
  }
  // A copy would be a second owner that removes the same folder.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Replaces whatever the file held. The stream is closed on return, so the bytes are in place for
// an open that follows.
void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, the same as an empty file.
std::vector<std::uint8_t> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the package fixture holds.
const std::vector<std::uint8_t> kIndex = Bytes("<html><body>index</body></html>");
// Shorter than any read buffer used on it, so its first read already comes up short.
const std::vector<std::uint8_t> kSettings = Bytes("abc");
const std::vector<std::uint8_t> kIntro = Bytes("<html>intro</html>");
const std::vector<std::uint8_t> kLeaf = Bytes("<html>leaf</html>");
// 102400 bytes, which take 51 full chunks of 2000 and a last read of 400.
const std::vector<std::uint8_t> kBig = Pattern(100 * 1024, 1);
// 4000 bytes end exactly on a chunk boundary, so the end shows only in a third read that delivers
// nothing.
const std::vector<std::uint8_t> kEven = Pattern(2 * kChunk, 2);

// An ASSERT leaves only the function it stands in. A failure here does not stop the caller by
// itself; it is the ASSERT_NO_FATAL_FAILURE around the outer call that ends the test.
void WriteStream(StorageBuilder& storage, const char16_t* name,
                 const std::vector<std::uint8_t>& bytes) {
  ASSERT_EQ(Hex(storage.WriteStream(name, bytes.data(), bytes.size())), Hex(S_OK));
}

// Writes the package that StorageFileTest shares. Its streams cover the cases the reader tests
// need: empty, tiny, large, an exact multiple of the chunk, the longest name, and streams one and
// two storages deep.
void WritePackage(const fs::path& path) {
  std::unique_ptr<StorageFileBuilder> root;
  ASSERT_EQ(Hex(CreateStorageFile(PathText(path).c_str(), root)), Hex(S_OK));
  WriteStream(*root, u"Index.htm", kIndex);
  WriteStream(*root, u"_settings", kSettings);
  WriteStream(*root, u"Empty", {});
  WriteStream(*root, u"Big.bin", kBig);
  WriteStream(*root, u"Even.bin", kEven);
  WriteStream(*root, kLongestName, Bytes("31"));
  {
    // The inner scope ends this builder before the commit below, which would be refused while a
    // child is open.
    std::unique_ptr<StorageBuilder> pages;
    ASSERT_EQ(Hex(root->CreateStorage(u"Pages", pages)), Hex(S_OK));
    WriteStream(*pages, u"Intro.htm", kIntro);
  }
  {
    std::unique_ptr<StorageBuilder> deep;
    std::unique_ptr<StorageBuilder> deeper;
    ASSERT_EQ(Hex(root->CreateStorage(u"Deep", deep)), Hex(S_OK));
    ASSERT_EQ(Hex(deep->CreateStorage(u"Deeper", deeper)), Hex(S_OK));
    WriteStream(*deeper, u"Leaf.htm", kLeaf);
    // The parent goes first: the child keeps it open until it is done.
    deep.reset();
  }
  ASSERT_EQ(Hex(root->Commit()), Hex(S_OK));
}

// Reads as the request path does: chunks until one comes up short. Records
// the size of every read; stops at a failure or after `maxReads`.
HRESULT ReadAll(StorageStream& stream, ULONG chunk, std::vector<std::uint8_t>& content,
                std::vector<ULONG>* sizes = nullptr, std::size_t maxReads = 1000) {
  std::vector<std::uint8_t> buffer(chunk);
  // Callers reuse one vector for several streams, so the content of an earlier one must go first.
  content.clear();
  for (std::size_t reads = 0; reads < maxReads; ++reads) {
    ULONG delivered = 0;
    const HRESULT hr = stream.Read(buffer.data(), chunk, &delivered);
    if (FAILED(hr)) return hr;
    // Tested before the copy, which would otherwise run past the end of the buffer.
    // WalkDamagedPackage relies on this code to recognise a read that delivers too much.
    if (delivered > chunk) return E_UNEXPECTED;
    content.insert(content.end(), buffer.begin(), buffer.begin() + delivered);
    if (sizes != nullptr) sizes->push_back(delivered);
    // A short read is the only sign of the end. A stream of 4000 bytes read by 2000 gives 2000,
    // 2000 and 0, so it takes three reads.
    if (delivered < chunk) return S_OK;
  }
  // Reaching `maxReads` counts as success; the content is then only the start of the stream.
  return S_OK;
}

// The package is written once for the whole suite and the tests only read it. Files that a test
// adds go beside it under other names, so no test depends on what another one leaves behind.
class StorageFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempFolder>();
    ASSERT_FALSE(folder_->path().empty());
    // Without this wrapper a fatal failure inside WritePackage would be recorded, but the setup
    // would carry on.
    ASSERT_NO_FATAL_FAILURE(WritePackage(Package()));
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static fs::path Folder() { return folder_->path(); }
  static fs::path Package() { return Folder() / "good.amb"; }
  static std::u16string PackageText() { return PathText(Package()); }

  // ASSERT macros cannot be used in a function that returns a value, so a failed open is recorded
  // as a plain failure and the pointer goes back as the open left it.
  static std::unique_ptr<Storage> OpenPackage(DWORD mode = kReadAlone) {
    std::unique_ptr<Storage> root;
    EXPECT_EQ(Hex(OpenStorageFile(PackageText().c_str(), mode, root)), Hex(S_OK));
    return root;
  }

  // Tells whether an open would work at this moment. The storage is gone again on return, so the
  // probe does not hold the file against the next open.
  static HRESULT TryOpen(DWORD mode = kReadAlone) {
    std::unique_ptr<Storage> root;
    return OpenStorageFile(PackageText().c_str(), mode, root);
  }

  // The stream is closed on return, so the same name can be opened again afterwards. After a
  // failed open the result is empty and the failure is already recorded.
  static std::vector<std::uint8_t> ReadStream(Storage& storage, const char16_t* name) {
    std::unique_ptr<StorageStream> stream;
    EXPECT_EQ(Hex(storage.OpenStream(name, kReadAlone, stream)), Hex(S_OK));
    std::vector<std::uint8_t> content;
    if (stream) {
      EXPECT_EQ(Hex(ReadAll(*stream, kChunk, content)), Hex(S_OK));
    }
    return content;
  }

 private:
  // Static because the suite-wide setup and teardown run without a test object.
  static inline std::unique_ptr<TempFolder> folder_;
};

TEST_F(StorageFileTest, OpenGivesTheSystemsResultForEachPath) {
  WriteFile(Folder() / "plain.txt", Bytes("just some text, not a compound file"));
  WriteFile(Folder() / "empty.amb", {});
  // The first eight bytes are a valid signature and the other 504 are zero, so this file can only
  // be refused for the header fields after the signature.
  std::vector<std::uint8_t> zeroedHeader(512, 0);
  const std::uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(std::begin(signature), std::end(signature), zeroedHeader.begin());
  WriteFile(Folder() / "zeroed.amb", zeroedHeader);

  const std::u16string folder = PathText(Folder());
  struct Case {
    const char* what;
    // Optional, so that a null path and an empty one are separate cases: they give
    // STG_E_INVALIDNAME and STG_E_PATHNOTFOUND.
    std::optional<std::u16string> path;
    HRESULT expected;
  };
  // The folder "nodir" does not exist, yet the path with dot segments that passes through it
  // opens. So "nodir\.." has to cancel out in the path text, before the file system is asked.
  // Without the "..", the same folder gives STG_E_PATHNOTFOUND, while a missing last part gives
  // STG_E_FILENOTFOUND.
  const Case cases[] = {
      {"good file", PackageText(), S_OK},
      {"forward slashes", WithSlashes(PackageText()), S_OK},
      {"upper-case path", UpperAscii(PackageText()), S_OK},
      {"dot segments", folder + u"\\.\\nodir\\..\\good.amb", S_OK},
      {"missing file", folder + u"\\missing.amb", STG_E_FILENOTFOUND},
      {"missing folder in the path", folder + u"\\nodir\\good.amb", STG_E_PATHNOTFOUND},
      {"file used as a folder", folder + u"\\good.amb\\x.amb", STG_E_PATHNOTFOUND},
      {"plain text file", folder + u"\\plain.txt", STG_E_FILEALREADYEXISTS},
      {"empty file", folder + u"\\empty.amb", STG_E_FILEALREADYEXISTS},
      {"signature and zeroed header", folder + u"\\zeroed.amb", STG_E_FILEALREADYEXISTS},
      {"a folder", folder, STG_E_ACCESSDENIED},
      {"a folder with a separator after it", folder + u"\\", STG_E_ACCESSDENIED},
      {"a file with a separator after it", PackageText() + u"\\", E_FAIL},
      {"wildcard that matches the file", folder + u"\\goo?.amb", E_FAIL},
      {"star", folder + u"\\*.amb", E_FAIL},
      {"empty path", u"", STG_E_PATHNOTFOUND},
      {"null path", std::nullopt, STG_E_INVALIDNAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Storage> root;
    const HRESULT hr = OpenStorageFile(c.path ? c.path->c_str() : nullptr, kReadAlone, root);
    EXPECT_EQ(Hex(hr), Hex(c.expected));
    // The pointer must be set exactly when the result is a success.
    EXPECT_EQ(root != nullptr, SUCCEEDED(hr));
  }
}

TEST_F(StorageFileTest, OpenChecksTheModeAsTheSystemDoes) {
  struct Case {
    DWORD mode;
    HRESULT expected;
  };
  // Without STGM_TRANSACTED only two share modes pass for reading: exclusive and deny-write. With
  // it, deny-none and even no share flag at all are accepted. Unknown bits and STGM_CREATE are
  // refused whatever the share mode.
  const Case cases[] = {
      {STGM_READ, STG_E_INVALIDFLAG},  // no share flag
      {STGM_READ | STGM_SHARE_DENY_WRITE, S_OK},
      {STGM_READ | STGM_SHARE_DENY_NONE, STG_E_INVALIDFLAG},
      {STGM_READ | STGM_SHARE_DENY_READ, STG_E_INVALIDFLAG},
      {STGM_READ | STGM_SHARE_DENY_NONE | STGM_TRANSACTED, S_OK},
      {STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, S_OK},
      {STGM_READ | STGM_TRANSACTED, S_OK},
      {0x3 | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG},  // no such access
      {STGM_READ | 0x50, STG_E_INVALIDFLAG},            // no such share mode
      {STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_CREATE, STG_E_INVALIDFLAG},
      {STGM_READ | STGM_SHARE_EXCLUSIVE | 0x4, STG_E_INVALIDFLAG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(static_cast<HRESULT>(c.mode)));
    EXPECT_EQ(Hex(TryOpen(c.mode)), Hex(c.expected));
  }
}

TEST_F(StorageFileTest, SecondOpenWhileHeldGivesTheSystemsConflictOnWindowsOnly) {
  constexpr DWORD kShared = STGM_READ | STGM_SHARE_DENY_WRITE;
  constexpr DWORD kSharedTransacted = STGM_READ | STGM_SHARE_DENY_NONE | STGM_TRANSACTED;
  constexpr DWORD kAloneTransacted = STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED;
  constexpr DWORD kDenyRead = STGM_READ | STGM_SHARE_DENY_READ | STGM_TRANSACTED;
  struct Case {
    DWORD held;
    DWORD second;
    HRESULT expected;
  };
  // On Windows the failing pairs follow a pattern. A holder that denies reading turns the second
  // open away with STG_E_SHAREVIOLATION. When the holder allows reading, a second open that wants
  // the file alone gets STG_E_LOCKVIOLATION, and one that denies reading gets
  // STG_E_SHAREVIOLATION. Natively WhileHeld turns each of these into S_OK.
  const Case cases[] = {
      {kReadAlone, kReadAlone, WhileHeld(STG_E_SHAREVIOLATION)},
      {kReadAlone, kShared, WhileHeld(STG_E_SHAREVIOLATION)},
      {kReadAlone, kSharedTransacted, WhileHeld(STG_E_SHAREVIOLATION)},
      {kAloneTransacted, kShared, WhileHeld(STG_E_SHAREVIOLATION)},
      {kDenyRead, kShared, WhileHeld(STG_E_SHAREVIOLATION)},
      {kShared, kShared, S_OK},
      {kShared, kSharedTransacted, S_OK},
      {kSharedTransacted, kShared, S_OK},
      {kShared, kReadAlone, WhileHeld(STG_E_LOCKVIOLATION)},
      {kSharedTransacted, kReadAlone, WhileHeld(STG_E_LOCKVIOLATION)},
      {kShared, kAloneTransacted, WhileHeld(STG_E_LOCKVIOLATION)},
      {kShared, kDenyRead, WhileHeld(STG_E_SHAREVIOLATION)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(static_cast<HRESULT>(c.held)) + " then " +
                 Hex(static_cast<HRESULT>(c.second)));
    std::unique_ptr<Storage> held = OpenPackage(c.held);
    EXPECT_EQ(Hex(TryOpen(c.second)), Hex(c.expected));
    held.reset();
    // Opening with exclusive access now works, so the hold ended with the object and nothing of
    // the refused attempt is left.
    EXPECT_EQ(Hex(TryOpen()), Hex(S_OK));
  }
}

// A reader holds what it opened: natively a descriptor of that very file; on
// Windows the name alone, under the share mode that
// ExclusiveOpenShutsOthersOut tells of.
TEST_F(StorageFileTest, AReaderHoldsTheFileItOpened) {
  struct Case {
    const char* what;
    fs::path path;
    HRESULT expected;
  };
  const Case cases[] = {
      {"missing file", Folder() / "missing.amb", STG_E_FILENOTFOUND},
      {"a folder", Folder(), STG_E_ACCESSDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // New for each case, so a descriptor or storage left by the previous case cannot hide a wrong
    // result.
    platform::UniqueFd file;
    std::unique_ptr<Storage> root;
    EXPECT_EQ(Hex(platform::OpenStorageFileForReader(c.path, kReadAlone, file, root)),
              Hex(c.expected));
    EXPECT_FALSE(file);
    EXPECT_EQ(root, nullptr);
  }

  // Works on a copy, since the file is removed at the end while the shared package must stay for
  // the other tests.
  const fs::path copy = Folder() / "reader.amb";
  fs::copy_file(Package(), copy, fs::copy_options::overwrite_existing);
  platform::UniqueFd file;
  std::unique_ptr<Storage> root;
  ASSERT_EQ(Hex(platform::OpenStorageFileForReader(copy, kReadAlone, file, root)), Hex(S_OK));
  std::unique_ptr<Storage> again;
  // Asks the platform layer for the expected behaviour at run time instead of using WhileHeld, so
  // this check follows what the layer says of itself.
  EXPECT_EQ(Hex(OpenStorageFile(PathText(copy).c_str(), kReadAlone, again)),
            Hex(platform::ExclusiveOpenShutsOthersOut() ? STG_E_SHAREVIOLATION : S_OK));
  again.reset();
#ifdef _WIN32
  EXPECT_FALSE(file);
#else
  EXPECT_TRUE(file);
#endif
  // Read after the second open has come and gone, which must not have disturbed the first reader.
  EXPECT_EQ(ReadStream(*root, u"Index.htm"), ReadStream(*OpenPackage(), u"Index.htm"));
  // Windows does not normally let an open file be removed, so the storage has to go first.
  root.reset();
  fs::remove(copy);
}

TEST_F(StorageFileTest, ElementsKeepTheFileOpenAfterTheirStoragesAreGone) {
  std::unique_ptr<Storage> root = OpenPackage();
  std::unique_ptr<Storage> pages;
  std::unique_ptr<StorageStream> intro;
  ASSERT_EQ(Hex(root->OpenStorage(u"Pages", kReadAlone, pages)), Hex(S_OK));
  ASSERT_EQ(Hex(pages->OpenStream(u"Intro.htm", kReadAlone, intro)), Hex(S_OK));
  root.reset();
  pages.reset();

  // Both storages are gone, so on Windows only the stream can be what still holds the file.
  EXPECT_EQ(Hex(TryOpen()), Hex(WhileHeld(STG_E_SHAREVIOLATION)));
  std::vector<std::uint8_t> content;
  EXPECT_EQ(Hex(ReadAll(*intro, kChunk, content)), Hex(S_OK));
  EXPECT_EQ(content, kIntro);
  intro.reset();
  EXPECT_EQ(Hex(TryOpen()), Hex(S_OK));
}

TEST_F(StorageFileTest, NamesAreFoundInAnyCaseAndOnlyAsTheirKind) {
  std::unique_ptr<Storage> root = OpenPackage();
  ASSERT_TRUE(root);
  struct Case {
    const char16_t* name;
    bool asStorage;
    HRESULT expected;
  };
  // A name is one element, not a path: "Pages/Intro.htm" is not found although both parts exist.
  // An element of the wrong kind, an empty name and a name that is too long are likewise just not
  // found; only null is an invalid argument.
  const Case cases[] = {
      {u"Index.htm", false, S_OK},
      {u"index.HTM", false, S_OK},
      {u"_SETTINGS", false, S_OK},
      {u"ABCDEFGHIJABCDEFGHIJABCDEFGHIJa", false, S_OK},  // 31 units, other case
      {u"pAGES", true, S_OK},
      {u"nope.htm", false, STG_E_FILENOTFOUND},
      {u"nodir", true, STG_E_FILENOTFOUND},
      {u"Pages", false, STG_E_FILENOTFOUND},     // a storage opened as a stream
      {u"Index.htm", true, STG_E_FILENOTFOUND},  // a stream opened as a storage
      {u"Pages/Intro.htm", false, STG_E_FILENOTFOUND},
      {u"Pages\\Intro.htm", false, STG_E_FILENOTFOUND},
      {u"", false, STG_E_FILENOTFOUND},
      {u"", true, STG_E_FILENOTFOUND},
      {kTooLongName, false, STG_E_FILENOTFOUND},
      {nullptr, false, E_INVALIDARG},
      {nullptr, true, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.name));
    SCOPED_TRACE(c.asStorage ? "as storage" : "as stream");
    HRESULT hr = E_UNEXPECTED;
    bool opened = false;
    if (c.asStorage) {
      std::unique_ptr<Storage> storage;
      hr = root->OpenStorage(c.name, kReadAlone, storage);
      opened = storage != nullptr;
    } else {
      std::unique_ptr<StorageStream> stream;
      hr = root->OpenStream(c.name, kReadAlone, stream);
      opened = stream != nullptr;
    }
    EXPECT_EQ(Hex(hr), Hex(c.expected));
    // As with files, an object comes back exactly when the call succeeds.
    EXPECT_EQ(opened, SUCCEEDED(hr));
  }
}

TEST_F(StorageFileTest, ElementModesGiveTheSystemsResults) {
  std::unique_ptr<Storage> root = OpenPackage();
  ASSERT_TRUE(root);
  struct Case {
    DWORD mode;
    HRESULT openStream;
    HRESULT openStorage;
    HRESULT createStream;  // on a storage opened for reading
  };
  // Elements follow stricter rules than the file itself. Deny-write opens the root but no element,
  // and a transacted exclusive mode opens a storage but not a stream. Creating a stream fails in
  // every row, with STG_E_ACCESSDENIED once the mode itself is acceptable, because the root is
  // open for reading only.
  const Case cases[] = {
      {kReadAlone, S_OK, S_OK, STG_E_ACCESSDENIED},
      {STGM_READ, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
      {STGM_READ | STGM_SHARE_DENY_WRITE, STG_E_INVALIDFLAG, STG_E_INVALIDFUNCTION,
       STG_E_INVALIDFLAG},
      {STGM_READWRITE | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG, STG_E_ACCESSDENIED,
       STG_E_ACCESSDENIED},
      {STGM_READ | STGM_SHARE_EXCLUSIVE | STGM_TRANSACTED, STG_E_INVALIDFUNCTION, S_OK,
       STG_E_INVALIDFUNCTION},
      {STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG, STG_E_ACCESSDENIED,
       STG_E_ACCESSDENIED},
      {0x3 | STGM_SHARE_EXCLUSIVE, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG, STG_E_INVALIDFLAG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(static_cast<HRESULT>(c.mode)));
    std::unique_ptr<StorageStream> stream;
    EXPECT_EQ(Hex(root->OpenStream(u"Index.htm", c.mode, stream)), Hex(c.openStream));
    stream.reset();
    std::unique_ptr<Storage> storage;
    EXPECT_EQ(Hex(root->OpenStorage(u"Pages", c.mode, storage)), Hex(c.openStorage));
    storage.reset();
    std::unique_ptr<StorageStream> created;
    // The package has no element of this name, so the refusal cannot come from a name that is
    // already taken.
    EXPECT_EQ(Hex(root->CreateStream(u"_settings2", c.mode, created)), Hex(c.createStream));
    EXPECT_FALSE(created);
  }
  std::unique_ptr<StorageStream> created;
  // The name is checked before the access: the same mode with a usable name gives
  // STG_E_ACCESSDENIED in the first row above.
  EXPECT_EQ(Hex(root->CreateStream(nullptr, kReadAlone, created)), Hex(STG_E_INVALIDNAME));
}

TEST_F(StorageFileTest, AnOpenElementCannotBeOpenedAgainUntilItIsGone) {
  std::unique_ptr<Storage> root = OpenPackage();
  ASSERT_TRUE(root);
  std::unique_ptr<StorageStream> index;
  std::unique_ptr<StorageStream> again;
  ASSERT_EQ(Hex(root->OpenStream(u"Index.htm", kReadAlone, index)), Hex(S_OK));
  EXPECT_EQ(Hex(root->OpenStream(u"Index.htm", kReadAlone, again)), Hex(STG_E_ACCESSDENIED));
  // The element is matched, not the spelling, so another case does not get round the open stream.
  EXPECT_EQ(Hex(root->OpenStream(u"INDEX.HTM", kReadAlone, again)), Hex(STG_E_ACCESSDENIED));
  index.reset();
  EXPECT_EQ(Hex(root->OpenStream(u"Index.htm", kReadAlone, again)), Hex(S_OK));

  std::unique_ptr<Storage> pages;
  std::unique_ptr<Storage> pagesAgain;
  ASSERT_EQ(Hex(root->OpenStorage(u"Pages", kReadAlone, pages)), Hex(S_OK));
  EXPECT_EQ(Hex(root->OpenStorage(u"pages", kReadAlone, pagesAgain)), Hex(STG_E_ACCESSDENIED));
  // The kind is checked first: a storage that is open is still no stream.
  std::unique_ptr<StorageStream> pagesAsStream;
  EXPECT_EQ(Hex(root->OpenStream(u"Pages", kReadAlone, pagesAsStream)), Hex(STG_E_FILENOTFOUND));
  pages.reset();
  EXPECT_EQ(Hex(root->OpenStorage(u"Pages", kReadAlone, pagesAgain)), Hex(S_OK));
}

TEST_F(StorageFileTest, ReadsDeliverTheContentAndComeUpShortAtTheEnd) {
  std::unique_ptr<Storage> root = OpenPackage();
  ASSERT_TRUE(root);

  std::unique_ptr<StorageStream> settings;
  ASSERT_EQ(Hex(root->OpenStream(u"_settings", kReadAlone, settings)), Hex(S_OK));
  char buffer[16] = {};
  // Starts at a value no correct read can give here, so a read that leaves the count untouched is
  // noticed.
  ULONG delivered = 99;
  EXPECT_EQ(Hex(settings->Read(buffer, sizeof buffer, &delivered)), Hex(S_OK));
  EXPECT_EQ(delivered, 3u);
  EXPECT_EQ(std::string(buffer, delivered), "abc");
  // Reading at the end is a success with a count of zero, not an error. ReadAll depends on that.
  EXPECT_EQ(Hex(settings->Read(buffer, sizeof buffer, &delivered)), Hex(S_OK));
  EXPECT_EQ(delivered, 0u);

  struct Case {
    const char16_t* name;
    const std::vector<std::uint8_t>* content;
    std::vector<ULONG> sizes;
  };
  // 51 entries of 2000 followed by one of 400, for 102400 bytes.
  std::vector<ULONG> bigSizes(kBig.size() / kChunk, kChunk);
  bigSizes.push_back(static_cast<ULONG>(kBig.size() % kChunk));
  const std::vector<std::uint8_t> nothing;
  const Case cases[] = {
      {u"Big.bin", &kBig, bigSizes},
      {u"Even.bin", &kEven, {kChunk, kChunk, 0}},
      {u"Empty", &nothing, {0}},
      {u"Index.htm", &kIndex, {static_cast<ULONG>(kIndex.size())}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Printable(c.name));
    std::unique_ptr<StorageStream> stream;
    ASSERT_EQ(Hex(root->OpenStream(c.name, kReadAlone, stream)), Hex(S_OK));
    std::vector<std::uint8_t> content;
    std::vector<ULONG> sizes;
    EXPECT_EQ(Hex(ReadAll(*stream, kChunk, content, &sizes)), Hex(S_OK));
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_TRUE(content == *c.content);
  }

  // One read asking for more than the stream holds.
  std::unique_ptr<StorageStream> big;
  ASSERT_EQ(Hex(root->OpenStream(u"Big.bin", kReadAlone, big)), Hex(S_OK));
  // Ten bytes more than the stream has, so even a single large read must report the true count.
  std::vector<std::uint8_t> whole(kBig.size() + 10);
  EXPECT_EQ(Hex(big->Read(whole.data(), static_cast<ULONG>(whole.size()), &delivered)), Hex(S_OK));
  EXPECT_EQ(delivered, kBig.size());
  whole.resize(delivered);
  EXPECT_TRUE(whole == kBig);
}

TEST_F(StorageFileTest, NestedStoragesAreWalkedInAnyCase) {
  std::unique_ptr<Storage> root = OpenPackage();
  ASSERT_TRUE(root);
  std::unique_ptr<Storage> deep;
  std::unique_ptr<Storage> deeper;
  ASSERT_EQ(Hex(root->OpenStorage(u"deep", kReadAlone, deep)), Hex(S_OK));
  ASSERT_EQ(Hex(deep->OpenStorage(u"DEEPER", kReadAlone, deeper)), Hex(S_OK));
  // Every step down used a name in another case than the one written, and so does this stream.
  EXPECT_EQ(ReadStream(*deeper, u"leaf.htm"), kLeaf);
  // Each storage holds only its own elements.
  std::unique_ptr<StorageStream> elsewhere;
  EXPECT_EQ(Hex(deep->OpenStream(u"Leaf.htm", kReadAlone, elsewhere)), Hex(STG_E_FILENOTFOUND));
  EXPECT_EQ(Hex(root->OpenStream(u"Intro.htm", kReadAlone, elsewhere)), Hex(STG_E_FILENOTFOUND));

  std::unique_ptr<Storage> pages;
  ASSERT_EQ(Hex(root->OpenStorage(u"Pages", kReadAlone, pages)), Hex(S_OK));
  EXPECT_EQ(ReadStream(*pages, u"intro.htm"), kIntro);
  EXPECT_EQ(ReadStream(*root, kLongestName), Bytes("31"));
}

// Each test gets a folder of its own, unlike StorageFileTest. That lets a test compare the whole
// folder content and notice any file left behind by the builder.
class StorageBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  fs::path Target() const { return folder_.path() / "new.amb"; }
  std::u16string TargetText() const { return PathText(Target()); }
  // The order of a directory listing is not specified. The tests only compare it with no entry or
  // a single one, so the order does not matter.
  std::vector<fs::path> FolderContents() const {
    return {fs::directory_iterator(folder_.path()), fs::directory_iterator()};
  }

  TempFolder folder_;
};

TEST_F(StorageBuilderTest, RefusesNamesACompoundFileCannotHold) {
  std::unique_ptr<StorageFileBuilder> root;
  ASSERT_EQ(Hex(CreateStorageFile(TargetText().c_str(), root)), Hex(S_OK));
  // The high surrogate 0xD800 is followed by 'b' instead of a low surrogate, so this is not valid
  // UTF-16. The zero ends the name.
  const char16_t unpaired[] = {u'a', 0xD800, u'b', 0};
  const char16_t* const refused[] = {nullptr, u"",    kTooLongName, u"a/b",
                                     u"a\\b", u"a:b", u"a!b",       unpaired};
  for (const char16_t* name : refused) {
    SCOPED_TRACE(Printable(name));
    EXPECT_EQ(Hex(root->WriteStream(name, "x", 1)), Hex(STG_E_INVALIDNAME));
    std::unique_ptr<StorageBuilder> child;
    // Storages are held to the same name rules as streams.
    EXPECT_EQ(Hex(root->CreateStorage(name, child)), Hex(STG_E_INVALIDNAME));
    EXPECT_FALSE(child);
  }
  EXPECT_EQ(Hex(root->WriteStream(u"Index.htm", "x", 1)), Hex(S_OK));
  EXPECT_EQ(Hex(root->WriteStream(u"INDEX.HTM", "x", 1)), Hex(STG_E_FILEALREADYEXISTS));
  std::unique_ptr<StorageBuilder> child;
  // Streams and storages share one set of names, compared without regard to case, so a storage
  // cannot take the name of a stream.
  EXPECT_EQ(Hex(root->CreateStorage(u"index.htm", child)), Hex(STG_E_FILEALREADYEXISTS));
  // The refused calls have not spoilt the builder: the one good stream is still committed and
  // found below.
  EXPECT_EQ(Hex(root->Commit()), Hex(S_OK));

  std::unique_ptr<Storage> written;
  ASSERT_EQ(Hex(OpenStorageFile(TargetText().c_str(), kReadAlone, written)), Hex(S_OK));
  std::unique_ptr<StorageStream> stream;
  EXPECT_EQ(Hex(written->OpenStream(u"Index.htm", kReadAlone, stream)), Hex(S_OK));
}

TEST_F(StorageBuilderTest, CommitNeedsFinishedChildrenAndEndsTheBuilder) {
  std::unique_ptr<StorageFileBuilder> root;
  ASSERT_EQ(Hex(CreateStorageFile(TargetText().c_str(), root)), Hex(S_OK));
  std::unique_ptr<StorageBuilder> pages;
  ASSERT_EQ(Hex(root->CreateStorage(u"Pages", pages)), Hex(S_OK));
  // Refused while the child is open, but the builder stays usable: the same call succeeds once the
  // child is gone.
  EXPECT_EQ(Hex(root->Commit()), Hex(E_UNEXPECTED));
  pages.reset();
  EXPECT_EQ(Hex(root->Commit()), Hex(S_OK));
  // A successful commit is final; further commits and writes get E_UNEXPECTED.
  EXPECT_EQ(Hex(root->Commit()), Hex(E_UNEXPECTED));
  EXPECT_EQ(Hex(root->WriteStream(u"Late", "x", 1)), Hex(E_UNEXPECTED));
  // Only the target remains, so no working file stays beside it.
  EXPECT_EQ(FolderContents(), std::vector<fs::path>{Target()});
}

TEST_F(StorageBuilderTest, NothingChangesAtThePathUntilCommit) {
  const std::vector<std::uint8_t> before = Bytes("the file that was here");
  WriteFile(Target(), before);
  {
    // This builder is destroyed without a commit after a large write. The old file must keep its
    // bytes and the folder must show no leftover.
    std::unique_ptr<StorageFileBuilder> root;
    ASSERT_EQ(Hex(CreateStorageFile(TargetText().c_str(), root)), Hex(S_OK));
    EXPECT_EQ(Hex(root->WriteStream(u"Index.htm", kBig.data(), kBig.size())), Hex(S_OK));
  }
  EXPECT_EQ(ReadFile(Target()), before);
  EXPECT_EQ(FolderContents(), std::vector<fs::path>{Target()});

  {
    std::unique_ptr<StorageFileBuilder> root;
    ASSERT_EQ(Hex(CreateStorageFile(TargetText().c_str(), root)), Hex(S_OK));
    EXPECT_EQ(Hex(root->WriteStream(u"Index.htm", kIndex.data(), kIndex.size())), Hex(S_OK));
    // Checked between the write and the commit, when the new content exists but must not yet show
    // at the path.
    EXPECT_EQ(ReadFile(Target()), before);
    EXPECT_EQ(Hex(root->Commit()), Hex(S_OK));
  }
  std::unique_ptr<Storage> written;
  ASSERT_EQ(Hex(OpenStorageFile(TargetText().c_str(), kReadAlone, written)), Hex(S_OK));
  std::unique_ptr<StorageStream> stream;
  ASSERT_EQ(Hex(written->OpenStream(u"Index.htm", kReadAlone, stream)), Hex(S_OK));
  std::vector<std::uint8_t> content;
  EXPECT_EQ(Hex(ReadAll(*stream, kChunk, content)), Hex(S_OK));
  EXPECT_EQ(content, kIndex);
}

TEST_F(StorageBuilderTest, AnAbandonedFileGoesWithItsLastChild) {
  std::unique_ptr<StorageBuilder> pages;
  {
    std::unique_ptr<StorageFileBuilder> root;
    ASSERT_EQ(Hex(CreateStorageFile(TargetText().c_str(), root)), Hex(S_OK));
    ASSERT_EQ(Hex(root->CreateStorage(u"Pages", pages)), Hex(S_OK));
  }
  // The child still accepts data although its root builder is gone and nobody can commit any more.
  // What was written disappears when the child goes.
  EXPECT_EQ(Hex(pages->WriteStream(u"Intro.htm", kIntro.data(), kIntro.size())), Hex(S_OK));
  pages.reset();
  EXPECT_TRUE(FolderContents().empty());
}

// Writes `bytes` as one stream in pieces of `piece` bytes.
void WriteInPieces(StorageBuilder& storage, const char16_t* name,
                   const std::vector<std::uint8_t>& bytes, std::size_t piece) {
  // Empty input makes no Write call at all, only a Close, and must still leave an empty stream.
  std::unique_ptr<platform::StreamBuilder> stream;
  ASSERT_EQ(Hex(storage.CreateStream(name, stream)), Hex(S_OK));
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    // The last piece is cut to what is left: 4097 bytes in pieces of 1000 are four full writes and
    // one of 97.
    ASSERT_EQ(Hex(stream->Write(bytes.data() + at, std::min(piece, bytes.size() - at))), Hex(S_OK));
  }
  ASSERT_EQ(Hex(stream->Close()), Hex(S_OK));
}

// Opens the file afresh and returns one stream. A failure on the way is recorded and gives empty
// content, so an expected empty result still proves that the stream exists. The 1 MiB request
// takes in every stream used here in one short read.
std::vector<std::uint8_t> StreamOf(const fs::path& file, const char16_t* name) {
  std::unique_ptr<Storage> root;
  EXPECT_EQ(Hex(OpenStorageFile(PathText(file).c_str(), kReadAlone, root)), Hex(S_OK));
  std::unique_ptr<StorageStream> stream;
  std::vector<std::uint8_t> content;
  if (root) EXPECT_EQ(Hex(root->OpenStream(name, kReadAlone, stream)), Hex(S_OK));
  if (stream) EXPECT_EQ(Hex(ReadAll(*stream, 1 << 20, content)), Hex(S_OK));
  return content;
}

// A stream given in pieces, small or large, whatever the pieces, holds the
// bytes of the whole; natively the file is the very file written whole.
TEST_F(StorageBuilderTest, AStreamInPiecesIsTheStreamWrittenWhole) {
  // A piece size of 0 means one single write. The neighbours before and after are the same either
  // way, so the two files differ only in how the middle stream was given, and damage to the stream
  // after it would show.
  const auto write = [&](const fs::path& file, const std::vector<std::uint8_t>& bytes,
                         std::size_t piece) {
    std::unique_ptr<StorageFileBuilder> root;
    ASSERT_EQ(Hex(CreateStorageFile(PathText(file).c_str(), root)), Hex(S_OK));
    WriteStream(*root, u"Before.htm", kIndex);
    if (piece == 0) {
      WriteStream(*root, u"Stream", bytes);
    } else {
      WriteInPieces(*root, u"Stream", bytes, piece);
    }
    WriteStream(*root, u"After.bin", kEven);
    ASSERT_EQ(Hex(root->Commit()), Hex(S_OK));
  };
  // Compound files store streams under 4096 bytes in a separate mini stream, so the sizes sit on
  // both sides of that limit. CreateStream is not told a size, so a stream in pieces can cross the
  // limit while it is being written.
  for (const std::size_t size : {0, 1, 4095, 4096, 4097, 100 * 1024}) {
    const std::vector<std::uint8_t> bytes = Pattern(size, static_cast<std::uint32_t>(size));
    const fs::path whole = folder_.path() / "whole.amb";
    ASSERT_NO_FATAL_FAILURE(write(whole, bytes, 0));
    for (const std::size_t piece : {1, 3, 1000, 65536}) {
      SCOPED_TRACE(testing::Message() << size << " bytes in pieces of " << piece);
      // Single bytes are tried up to 4097, which crosses the limit; for 102400 bytes they would
      // only add that many tiny writes.
      if (piece == 1 && size > 5000) continue;
      const fs::path pieces = folder_.path() / "pieces.amb";
      ASSERT_NO_FATAL_FAILURE(write(pieces, bytes, piece));
      EXPECT_EQ(StreamOf(pieces, u"Stream"), bytes);
      EXPECT_EQ(StreamOf(pieces, u"After.bin"), kEven);
#ifndef _WIN32
      EXPECT_TRUE(ReadFile(pieces) == ReadFile(whole));
#endif
    }
  }
}

// Streams open at once keep their own bytes; an open stream keeps its
// storage from being committed, and a closed one takes nothing more. One
// destroyed unclosed keeps what it was given.
TEST_F(StorageBuilderTest, StreamsOpenAtOnceKeepTheirOwnBytes) {
  // Both lengths are multiples of 1000, so the writes of exactly 1000 bytes below never reach past
  // the end.
  const std::vector<std::uint8_t> first = Pattern(20'000, 7);
  const std::vector<std::uint8_t> second = Pattern(9'000, 8);
  std::unique_ptr<StorageFileBuilder> root;
  ASSERT_EQ(Hex(CreateStorageFile(TargetText().c_str(), root)), Hex(S_OK));
  std::unique_ptr<platform::StreamBuilder> one;
  std::unique_ptr<platform::StreamBuilder> two;
  ASSERT_EQ(Hex(root->CreateStream(u"One.bin", one)), Hex(S_OK));
  ASSERT_EQ(Hex(root->CreateStream(u"Two.bin", two)), Hex(S_OK));
  // The failed call also clears the pointer, which ends the empty stream "Two.bin" that it held.
  // That stream stays in the storage, so its name is still taken in the next check.
  EXPECT_EQ(Hex(root->CreateStream(u"ONE.BIN", two)), Hex(STG_E_FILEALREADYEXISTS));
  EXPECT_FALSE(two);
  ASSERT_EQ(Hex(root->CreateStream(u"Two.bin", two)), Hex(STG_E_FILEALREADYEXISTS));
  ASSERT_EQ(Hex(root->CreateStream(u"Second.bin", two)), Hex(S_OK));
  // The writes alternate, so the bytes of one stream arrive between those of the other. The second
  // stream gets its last piece at offset 8000.
  for (std::size_t at = 0; at < first.size(); at += 1000) {
    ASSERT_EQ(Hex(one->Write(first.data() + at, 1000)), Hex(S_OK));
    if (at < second.size()) ASSERT_EQ(Hex(two->Write(second.data() + at, 1000)), Hex(S_OK));
  }
  EXPECT_EQ(Hex(root->Commit()), Hex(E_UNEXPECTED));
  EXPECT_EQ(Hex(one->Close()), Hex(S_OK));
  EXPECT_EQ(Hex(one->Write("x", 1)), Hex(E_UNEXPECTED));
  // Even a second Close is refused, not quietly accepted.
  EXPECT_EQ(Hex(one->Close()), Hex(E_UNEXPECTED));
  // One stream is closed, but the other still holds the commit back.
  EXPECT_EQ(Hex(root->Commit()), Hex(E_UNEXPECTED));
  // Destroyed without Close: the commit can go ahead and the 9000 bytes are kept.
  two.reset();
  ASSERT_EQ(Hex(root->Commit()), Hex(S_OK));
  EXPECT_EQ(StreamOf(Target(), u"One.bin"), first);
  EXPECT_EQ(StreamOf(Target(), u"Second.bin"), second);
  EXPECT_EQ(StreamOf(Target(), u"Two.bin"), std::vector<std::uint8_t>{});
}

TEST_F(StorageBuilderTest, RefusesPathsItCannotWriteTo) {
  std::unique_ptr<StorageFileBuilder> root;
  const std::u16string missingFolder = PathText(folder_.path() / "nodir" / "new.amb");
  EXPECT_EQ(Hex(CreateStorageFile(missingFolder.c_str(), root)), Hex(STG_E_PATHNOTFOUND));
  EXPECT_EQ(Hex(CreateStorageFile(PathText(folder_.path()).c_str(), root)),
            Hex(STG_E_ACCESSDENIED));
  // Empty and null paths give the same results as when a file is opened for reading.
  EXPECT_EQ(Hex(CreateStorageFile(u"", root)), Hex(STG_E_PATHNOTFOUND));
  EXPECT_EQ(Hex(CreateStorageFile(nullptr, root)), Hex(STG_E_INVALIDNAME));
  EXPECT_FALSE(root);
  // None of the refused calls may leave a file behind.
  EXPECT_TRUE(FolderContents().empty());
}

#ifdef AMBREL_HAVE_FORK

// Whether memory that nothing refers to any more is left behind. A child
// process ends with _exit, which skips the leak check at exit.
bool HasLeaks() {
#ifdef AMBREL_HAVE_LEAK_CHECK
  // The recoverable check returns to the caller and can be asked for at any point, so the child
  // can turn its answer into an exit status.
  return __lsan_do_recoverable_leak_check() != 0;
#else
  return false;
#endif
}

// Waits at most `limit` for `child` to end and gives its wait status; kills
// it when it is still running then.
std::optional<int> WaitForChild(pid_t child, std::chrono::milliseconds limit) {
  // A steady clock keeps a change of the system time from moving the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG the call returns 0 while the child is still running, and the loop goes on.
    const pid_t ended = waitpid(child, &status, WNOHANG);
    if (ended == child) return status;
    if (ended < 0) return std::nullopt;
    usleep(10'000);
  }
  kill(child, SIGKILL);
  // SIGKILL cannot be ignored, so this wait ends soon. It collects the child, which would
  // otherwise stay as a zombie.
  waitpid(child, &status, 0);
  // No value stands for a child that ran out of time as well as for a failed wait; neither has a
  // status to look at.
  return std::nullopt;
}

// Another process that holds the file open, or holds an exclusive flock on
// it as some other program might, keeps no reader out.
TEST_F(StorageFileTest, AnotherProcessHoldingTheFileKeepsNoReaderOut) {
  std::unique_ptr<Storage> held = OpenPackage();
  ASSERT_TRUE(held);
  // A flock belongs to the open file description. The lock is on this one, while the reader in the
  // child opens the file anew, so a reader that tried to lock the file would meet the conflict.
  const int locked = open(Package().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(locked, 0);
  ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::unique_ptr<Storage> root;
    std::unique_ptr<StorageStream> index;
    std::vector<std::uint8_t> content;
    // The order matters: each step uses the object that the step before it opened, and && stops at
    // the first failure.
    const bool read = SUCCEEDED(OpenStorageFile(PackageText().c_str(), kReadAlone, root)) &&
                      SUCCEEDED(root->OpenStream(u"Index.htm", kReadAlone, index)) &&
                      SUCCEEDED(ReadAll(*index, kChunk, content)) && content == kIndex;
    // Ends the child without running static destructors. A normal exit would destroy the inherited
    // fixture folder and so delete the files the parent still uses.
    _exit(read ? 0 : 1);
  }
  const std::optional<int> status = WaitForChild(child, std::chrono::seconds(30));
  close(locked);
  ASSERT_TRUE(status.has_value());
  // The exit code means something only if the child ended by itself, so that is tested first.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A small package for the damaged-file tests: its structure is much of it,
// so that random changes often land there.
const std::vector<std::uint8_t> kMid = Pattern(6000, 3);

void WriteSmallPackage(const fs::path& path) {
  std::unique_ptr<StorageFileBuilder> root;
  ASSERT_EQ(Hex(CreateStorageFile(PathText(path).c_str(), root)), Hex(S_OK));
  WriteStream(*root, u"Index.htm", kIndex);
  WriteStream(*root, u"_settings", kSettings);
  WriteStream(*root, u"Mid.bin", kMid);
  std::unique_ptr<StorageBuilder> pages;
  ASSERT_EQ(Hex(root->CreateStorage(u"Pages", pages)), Hex(S_OK));
  WriteStream(*pages, u"Intro.htm", kIntro);
  std::unique_ptr<StorageBuilder> deeper;
  ASSERT_EQ(Hex(pages->CreateStorage(u"Deeper", deeper)), Hex(S_OK));
  WriteStream(*deeper, u"Leaf.htm", kLeaf);
  // Every child has to be gone before the commit.
  deeper.reset();
  pages.reset();
  ASSERT_EQ(Hex(root->Commit()), Hex(S_OK));
}

// Reads a little-endian value: the bytes 01 02 00 00 give 0x201. The top byte is widened to
// unsigned first, as shifting it as an int could run into the sign bit. The four bytes must lie
// within the vector.
std::uint32_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// The counterpart of WordAt. It changes its own copy, so one sound package can serve as the base
// of all variants.
std::vector<std::uint8_t> WithWord(std::vector<std::uint8_t> bytes, std::size_t offset,
                                   std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// Where the first sector of the directory starts, for 512-byte sectors.
std::size_t DirectoryOffset(const std::vector<std::uint8_t>& good) {
  // The word at 0x30 of the header is the number of the first directory sector. The header takes
  // up the first 512 bytes, so sector 0 starts at 512 and sector n at (n + 1) * 512.
  return (std::size_t{WordAt(good, 0x30)} + 1) * 512;
}

// Four entries fill a 512-byte sector. The three offsets below count from the start of an entry.
constexpr std::size_t kEntrySize = 128;
constexpr std::size_t kLeftSibling = 0x44;
constexpr std::size_t kRightSibling = 0x48;
constexpr std::size_t kChild = 0x4C;
// The small package has eight directory entries with the root, so an index of 40 leads past them.
constexpr std::uint32_t kPastTheDirectory = 40;

// Damaged forms of a sound package: cut short, with header fields, directory
// entries and the FAT spoilt, and with random bytes changed.
std::vector<std::vector<std::uint8_t>> DamagedVariants(const std::vector<std::uint8_t>& good) {
  std::vector<std::vector<std::uint8_t>> variants;
  // Cuts within the header, right after it, one sector later, in the middle and just before the
  // end. The caller has checked that the file is longer than 1024 bytes, so each size lies within
  // it.
  for (std::size_t size : {std::size_t{8}, std::size_t{511}, std::size_t{512}, std::size_t{1024},
                           good.size() / 2, good.size() - 512, good.size() - 1}) {
    variants.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
  }
  // Sector sizes, FAT and directory locations and counts.
  for (std::size_t offset : {0x1Cu, 0x20u, 0x2Cu, 0x30u, 0x3Cu, 0x40u, 0x44u, 0x48u, 0x4Cu}) {
    // Nine fields with five values each make 45 variants, each with a single field changed.
    for (std::uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu})
      variants.push_back(WithWord(good, offset, value));
  }
  // Tree links that loop or lead past the directory, start sectors and
  // sizes beyond the file.
  const std::size_t directory = DirectoryOffset(good);
  // The entries of the first directory sector, which the caller has checked to lie within the
  // file.
  for (std::uint32_t entry = 0; entry < 4; ++entry) {
    const std::size_t at = directory + entry * kEntrySize;
    // An entry's own index makes a link to itself, and the next index, with 3 wrapping to 0, can
    // close a longer loop. The other two values lead out of the directory.
    for (std::size_t link : {kLeftSibling, kRightSibling, kChild})
      for (std::uint32_t value : {entry, (entry + 1) % 4, kPastTheDirectory, 0x7FFFFFFFu})
        variants.push_back(WithWord(good, at + link, value));
    for (std::size_t field : {0x74u, 0x78u})  // start sector, size
      for (std::uint32_t value : {1u, 0x7FFFFFFFu, 0xFFFFFFF0u})
        variants.push_back(WithWord(good, at + field, value));
  }
  // Every FAT entry pointing back at its own sector.
  const std::size_t fat = (std::size_t{WordAt(good, 0x4C)} + 1) * 512;
  if (fat + 512 <= good.size()) {
    std::vector<std::uint8_t> loops = good;
    // 128 entries of four bytes fill the sector. Entry i gets the value i, so a chain that comes
    // to sector i never leaves it, and a reader without a limit would go round for ever.
    for (std::uint32_t i = 0; i < 128; ++i) loops = WithWord(std::move(loops), fat + i * 4, i);
    variants.push_back(std::move(loops));
  }

  // The fixed seed yields the same changes for the same package, so a variant number printed by a
  // failed run can be found again.
  std::minstd_rand generator(7);
  for (int i = 0; i < 150; ++i) {
    std::vector<std::uint8_t> bytes = good;
    // Each change combines a byte with a value from 1 to 255 by exclusive or. Zero is left out
    // because it would change nothing.
    for (int flip = 0; flip < 6; ++flip)
      bytes[generator() % bytes.size()] ^= static_cast<std::uint8_t>(1 + generator() % 255);
    variants.push_back(std::move(bytes));
  }
  return variants;
}

// Opens a damaged package and reads whatever of it can be opened. False when
// a result breaks the interface: an open that succeeds without an object or
// the reverse, or a read that delivers more than it was asked for.
bool WalkDamagedPackage(const std::u16string& path, bool& opened) {
  std::unique_ptr<Storage> root;
  const HRESULT hr = OpenStorageFile(path.c_str(), kReadAlone, root);
  opened = root != nullptr;
  // Checked before anything else, since the rest of the walk trusts the pointer.
  if (opened != SUCCEEDED(hr)) return false;
  // A package refused in good order is a valid outcome.
  if (!root) return true;
  std::vector<std::uint8_t> content;
  // A damaged size may promise far more than the file holds: reading stops
  // a little past the largest stream of the package.
  const auto readSurvives = [&content](Storage& storage, const char16_t* name) {
    std::unique_ptr<StorageStream> stream;
    const HRESULT streamResult = storage.OpenStream(name, kReadAlone, stream);
    if ((stream != nullptr) != SUCCEEDED(streamResult)) return false;
    return !stream || ReadAll(*stream, kChunk, content, nullptr, 5) != E_UNEXPECTED;
  };
  // Passes as long as pointer and result agree, so the callers must still test the child before
  // they use it.
  const auto openSurvives = [](Storage& storage, const char16_t* name,
                               std::unique_ptr<Storage>& child) {
    const HRESULT childResult = storage.OpenStorage(name, kReadAlone, child);
    return (child != nullptr) == SUCCEEDED(childResult);
  };
  for (const char16_t* name : {u"Index.htm", u"_settings", u"Mid.bin"})
    if (!readSurvives(*root, name)) return false;
  std::unique_ptr<Storage> pages;
  std::unique_ptr<Storage> deeper;
  if (!openSurvives(*root, u"Pages", pages)) return false;
  // Without this storage there is nothing deeper to walk, and that is no fault.
  if (!pages) return true;
  if (!readSurvives(*pages, u"Intro.htm") || !openSurvives(*pages, u"Deeper", deeper)) return false;
  return !deeper || readSurvives(*deeper, u"Leaf.htm");
}

// Damaged files are walked in a child process, under a deadline: a reader
// that loops on one must fail the test, not stall it. (The storage layer of
// Wine does not return on some of these files, so this runs where fork does.)
TEST_F(StorageFileTest, DamagedFilesGiveResultsNotCrashesOrHangs) {
  const fs::path damaged = Folder() / "damaged.amb";
  ASSERT_NO_FATAL_FAILURE(WriteSmallPackage(damaged));
  // The sound bytes are kept in memory, because the child overwrites this very file with one
  // variant after another.
  const std::vector<std::uint8_t> good = ReadFile(damaged);
  // Guarantees that the four directory entries changed in DamagedVariants lie inside the file, and
  // that the file is longer than its largest fixed cut of 1024 bytes.
  ASSERT_GT(good.size(), DirectoryOffset(good) + 4 * kEntrySize);
  // Built before the fork, so the child has them ready and the deadline covers only the walk.
  const std::vector<std::vector<std::uint8_t>> variants = DamagedVariants(good);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::size_t opened = 0;
    for (std::size_t v = 0; v < variants.size(); ++v) {
      WriteFile(damaged, variants[v]);
      bool thisOpened = false;
      if (!WalkDamagedPackage(PathText(damaged), thisOpened)) {
        // stderr is not buffered, so the message is out before _exit, which flushes nothing.
        std::fprintf(stderr, "variant %zu breaks the interface\n", v);
        _exit(1);
      }
      opened += thisOpened ? 1 : 0;
    }
    // Most random changes land in stream content: the file still opens.
    if (opened == 0) _exit(2);
    // Reached only after every variant has passed, so a leak is reported only when nothing worse
    // was found.
    _exit(HasLeaks() ? 3 : 0);
  }
  // One deadline for all variants together, not for each.
  const std::optional<int> status = WaitForChild(child, std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "the walk did not end";
  // A child ended by a signal, as after an invalid memory access, has not exited in this sense and
  // has no exit code to compare.
  ASSERT_TRUE(WIFEXITED(*status)) << "the walk crashed";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "1: a result broke the interface, 2: nothing opened, "
                                        "3: memory leaked";
}

#endif  // AMBREL_HAVE_FORK

}  // namespace
