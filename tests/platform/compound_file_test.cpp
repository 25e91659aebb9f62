// Our compound-file reader against the shapes a package can take: what our
// writer makes, what other writers make (4096-byte sectors, table-of-tables
// sectors, balanced trees), what only a hostile file holds (chains of tens of
// thousands of siblings, storages nested without end, loops), and damage.
// libgsf, a reader of another hand, reads every file a second time.
#include "platform/common/compound_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/storage.h"
#include "tests/platform/tree_dump.h"
#include "tests/platform/writer_shapes.h"
#include "tests/support/compound_file_maker.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::Storage;
using platform::StorageStream;

constexpr DWORD kReadAlone = STGM_READ | STGM_SHARE_EXCLUSIVE;

struct Fixture {
  std::string name;
  std::vector<std::uint8_t> bytes;
  bool sound = true;
};

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// The lost links of one storage's listing, as "unused 7" or "outside 9",
// in the tree's order.
std::string LostLinksOf(Storage& storage) {
  std::vector<platform::LostLink> lost;
  if (FAILED(storage.FindLostLinks(lost))) return "cannot tell";
  std::string text;
  for (const platform::LostLink& link : lost) {
    if (!text.empty()) text += ", ";
    text += link.target == platform::LostLink::Target::kUnusedEntry ? "unused " : "outside ";
    text += std::to_string(link.entry);
  }
  return text;
}

// The storages of the tree under `storage` that report lost links.
void FindStoragesWithLostLinks(Storage& storage, const std::string& path, unsigned depth,
                               std::vector<std::string>& found) {
  if (const std::string lost = LostLinksOf(storage); !lost.empty())
    found.push_back(path + ": " + lost);
  std::vector<platform::StorageElement> elements;
  if (depth >= platform::kMaxStorageDepth || FAILED(storage.Enumerate(elements))) return;
  for (const platform::StorageElement& element : elements) {
    std::unique_ptr<Storage> child;
    if (element.isStorage &&
        SUCCEEDED(storage.OpenStorage(element.name.c_str(), kReadAlone, child)))
      FindStoragesWithLostLinks(*child, path + "/", depth + 1, found);
  }
}

// --- files our writer makes

void WriteTree(platform::StorageBuilder& storage, int depth, unsigned seed) {
  for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 4095u, 4096u, 4097u, 10000u}) {
    const std::u16string name = NumberedName(u"s", size, u".bin");
    ASSERT_EQ(storage.WriteStream(name.c_str(), PatternBytes(size, seed + size).data(), size),
              S_OK);
  }
  if (depth == 0) return;
  std::unique_ptr<platform::StorageBuilder> child;
  ASSERT_EQ(storage.CreateStorage(u"Inner", child), S_OK);
  WriteTree(*child, depth - 1, seed + 1);
}

std::vector<std::uint8_t> Written(const TempDir& dir, const std::string& name,
                                  void (*fill)(platform::StorageFileBuilder&)) {
  const fs::path path = dir / name;
  std::unique_ptr<platform::StorageFileBuilder> root;
  EXPECT_EQ(platform::CreateStorageFile(path.u16string().c_str(), root), S_OK);
  if (!root) return {};
  fill(*root);
  EXPECT_EQ(root->Commit(), S_OK);
  return ReadBytes(path);
}

std::vector<Fixture> WriterFixtures(const TempDir& dir) {
  std::vector<Fixture> fixtures;
  fixtures.push_back({"writer-empty", Written(dir, "empty.amb", [](auto&) {})});
  fixtures.push_back(
      {"writer-nested", Written(dir, "nested.amb", [](auto& root) { WriteTree(root, 4, 1); })});
  fixtures.push_back({"writer-names", Written(dir, "names.amb", [](auto& root) {
                        for (const char16_t* name :
                             {u"Index.htm", u"caf\u00E9.htm", u"\u65E5\u672C.htm", u"\U0001F600",
                              u"a_c", u"abc", u"ABD", u"~x", u"[x]", u"x y",
                              u"abcdefghijabcdefghijabcdefghijA", u"\u03A9mega", u"\u00DF"})
                          root.WriteStream(name, "x", 1);
                      })});
  fixtures.push_back({"writer-3000-entries", Written(dir, "wide.amb", [](auto& root) {
                        for (std::size_t i = 0; i < 3000; ++i)
                          root.WriteStream(NumberedName(u"p", i, u".htm").c_str(), "page", 4);
                      })});
  fixtures.push_back({"writer-large-stream", Written(dir, "large.amb", [](auto& root) {
                        const auto big = PatternBytes(3 << 20, 9);
                        root.WriteStream(u"big.bin", big.data(), big.size());
                      })});
  return fixtures;
}

// --- files made byte by byte

std::vector<MadeEntry> FlatEntries(std::size_t count, TreeShape shape, std::size_t contentSize) {
  std::vector<MadeEntry> entries(count + 1);
  std::vector<std::uint32_t> children;
  for (std::size_t i = 1; i <= count; ++i) {
    entries[i].name = NumberedName(u"f", i, u".htm");
    entries[i].content = PatternBytes(contentSize + i % 7, static_cast<unsigned>(i));
    children.push_back(static_cast<std::uint32_t>(i));
  }
  LinkChildren(entries, 0, children, shape);
  return entries;
}

// `depth` storages, each holding the next and one small stream.
std::vector<MadeEntry> NestedEntries(std::size_t depth) {
  std::vector<MadeEntry> entries(1);
  std::uint32_t parent = 0;
  for (std::size_t level = 0; level < depth; ++level) {
    const auto storage = static_cast<std::uint32_t>(entries.size());
    MadeEntry folder;
    folder.name = u"d";
    folder.kind = MadeEntry::kStorage;
    MadeEntry page;
    page.name = u"p.htm";
    page.content = Bytes("level " + std::to_string(level));
    entries.push_back(folder);
    entries.push_back(page);
    // "d" sorts before "p.htm": the page is the storage's right sibling.
    entries[storage].right = storage + 1;
    entries[parent].child = storage;
    parent = storage;
  }
  return entries;
}

std::vector<Fixture> MadeFixtures() {
  std::vector<Fixture> fixtures;
  fixtures.push_back(
      {"made-balanced", MakeCompoundFile(FlatEntries(500, TreeShape::kBalanced, 100))});
  fixtures.push_back({"made-chain", MakeCompoundFile(FlatEntries(500, TreeShape::kChain, 5000))});
  fixtures.push_back(
      {"made-4096-sectors", MakeCompoundFile(FlatEntries(300, TreeShape::kBalanced, 3000), 12)});
  fixtures.push_back({"made-nested-50", MakeCompoundFile(NestedEntries(50))});
  // Enough sectors that the allocation table needs table-of-tables sectors.
  std::vector<MadeEntry> large(2);
  large[1].name = u"large.bin";
  large[1].content = PatternBytes(8 << 20, 3);
  large[0].child = 1;
  fixtures.push_back({"made-table-of-tables", MakeCompoundFile(large)});
  return fixtures;
}

// --- damage

std::vector<Fixture> DamagedFixtures(const Fixture& good) {
  std::vector<Fixture> fixtures;
  std::minstd_rand random(11);
  for (int i = 0; i < 80; ++i) {
    Fixture damaged{good.name + "-damaged-" + std::to_string(i), good.bytes, false};
    // Most of the small package is structure: flips land in the header,
    // the tables and the directory as well as in content.
    for (int flip = 0; flip < 1 + i % 8; ++flip)
      damaged.bytes[random() % damaged.bytes.size()] ^=
          static_cast<std::uint8_t>(1 + random() % 255);
    fixtures.push_back(std::move(damaged));
  }
  for (const std::size_t size : {511u, 512u, 1536u, 2048u, 4096u})
    if (size < good.bytes.size())
      fixtures.push_back({good.name + "-cut-" + std::to_string(size),
                          std::vector<std::uint8_t>(good.bytes.begin(), good.bytes.begin() + size),
                          false});
  return fixtures;
}

std::vector<Fixture> KeptFuzzInputs() {
  std::vector<Fixture> fixtures;
  for (const char* target : {"storage_file", "compound_file"}) {
    const fs::path folder = fs::path(AMBREL_REGRESSIONS_DIR) / target;
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
      if (entry.is_regular_file())
        fixtures.push_back({std::string(target) + "/" + entry.path().filename().string(),
                            ReadBytes(entry.path()), false});
  }
  return fixtures;
}

// The elements a dump read, by path.
std::map<std::string, std::string> ReadLines(const std::string& text) {
  std::map<std::string, std::string> read;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.ends_with(" error")) read[line.substr(0, line.find(' '))] = line;
  return read;
}

// Where both readers open a damaged file, what one reports as damage the
// other may read, and the elements each reaches may differ; but an element
// that both read reads the same.
void ExpectNoDisagreement(const TreeDump& ours, const TreeDump& theirs, const std::string& what) {
  if (theirs.outcome != TreeDump::Outcome::kRead || ours.outcome != TreeDump::Outcome::kRead)
    return;
  const std::map<std::string, std::string> mine = ReadLines(ours.text);
  for (const auto& [path, line] : ReadLines(theirs.text)) {
    const auto found = mine.find(path);
    if (found != mine.end()) {
      EXPECT_EQ(found->second, line) << what;
    }
  }
}

// Sound files read the same with both readers, tree and bytes. Damaged ones,
// and the inputs kept from fuzzing, never read differently: where one reader
// reports damage the other may read on.
TEST(CompoundFileTest, ReadsWhatLibgsfReads) {
  TempDir dir;
  std::vector<Fixture> fixtures = WriterFixtures(dir);
  const std::size_t writerNames = 2;
  const std::size_t madeNested = fixtures.size() + 3;
  for (Fixture& made : MadeFixtures()) fixtures.push_back(std::move(made));
  // Small files, whose structure takes much of their bytes.
  for (const std::size_t good : {writerNames, madeNested})
    for (Fixture& damaged : DamagedFixtures(fixtures[good])) fixtures.push_back(std::move(damaged));
  for (Fixture& kept : KeptFuzzInputs()) fixtures.push_back(std::move(kept));

  for (const Fixture& fixture : fixtures) {
    const fs::path file = dir / "compared.amb";
    WriteBytes(file, fixture.bytes);
    const TreeDump theirs = DumpWithLibgsf(file);
    const TreeDump ours = DumpWithOurReader(file);
    if (fixture.sound) {
      EXPECT_FALSE(theirs.HasErrors()) << fixture.name << ": " << OutcomeName(theirs.outcome);
      EXPECT_FALSE(ours.HasErrors()) << fixture.name << ": " << OutcomeName(ours.outcome);
      EXPECT_EQ(ours.text, theirs.text) << fixture.name;
      // What sound writers store for "none" is no lost link.
      std::unique_ptr<Storage> root;
      ASSERT_EQ(platform::OpenStorageFile(file.u16string().c_str(), kReadAlone, root), S_OK);
      std::vector<std::string> lost;
      FindStoragesWithLostLinks(*root, "", 0, lost);
      EXPECT_EQ(lost, std::vector<std::string>{}) << fixture.name;
    } else {
      ExpectNoDisagreement(ours, theirs, fixture.name);
    }
  }
}

// --- what our writer's trees look like

// A directory entry as the file's bytes hold it, colour included.
struct RawEntry {
  std::u16string name;
  std::uint8_t kind = 0;
  bool red = false;
  std::uint32_t left = 0, right = 0, child = 0;
};

std::uint32_t RawWord(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
         static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
}

// The whole directory of a sound file, found from the header through the
// allocation table and its table-of-tables sectors.
std::vector<RawEntry> RawDirectory(const std::vector<std::uint8_t>& bytes) {
  const unsigned shift = bytes.at(0x1E);
  const std::size_t sectorSize = std::size_t{1} << shift;
  const auto offset = [&](std::uint32_t sector) { return (std::size_t{sector} + 1) << shift; };
  std::vector<std::uint32_t> tableSectors;
  for (std::size_t i = 0; i < 109; ++i) tableSectors.push_back(RawWord(bytes, 0x4C + 4 * i));
  for (std::uint32_t more = RawWord(bytes, 0x44); more < 0xFFFFFFFA;
       more = RawWord(bytes, offset(more) + sectorSize - 4))
    for (std::size_t i = 0; i + 1 < sectorSize / 4; ++i)
      tableSectors.push_back(RawWord(bytes, offset(more) + 4 * i));
  tableSectors.resize(RawWord(bytes, 0x2C));
  std::vector<std::uint32_t> table;
  for (const std::uint32_t sector : tableSectors)
    for (std::size_t i = 0; i < sectorSize / 4; ++i)
      table.push_back(RawWord(bytes, offset(sector) + 4 * i));
  std::vector<RawEntry> entries;
  for (std::uint32_t sector = RawWord(bytes, 0x30); sector < 0xFFFFFFFA && entries.size() < 1 << 20;
       sector = table.at(sector)) {
    for (std::size_t at = offset(sector); at < offset(sector) + sectorSize; at += 128) {
      RawEntry entry;
      const std::size_t units = (bytes.at(at + 0x40) | bytes.at(at + 0x41) << 8) / 2;
      for (std::size_t unit = 0; unit + 1 < units; ++unit)
        entry.name +=
            static_cast<char16_t>(bytes.at(at + 2 * unit) | bytes.at(at + 2 * unit + 1) << 8);
      entry.kind = bytes.at(at + 0x42);
      entry.red = bytes.at(at + 0x43) == 0;
      entry.left = RawWord(bytes, at + 0x44);
      entry.right = RawWord(bytes, at + 0x48);
      entry.child = RawWord(bytes, at + 0x4C);
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// Walks the tree under `at`: its entries in order into `inOrder`, its height,
// and the black entries on each path down to a missing link, which must be
// the same on every path. Breaks of the red-black rules go to `faults`.
unsigned BlackHeight(const std::vector<RawEntry>& entries, std::uint32_t at, bool parentRed,
                     unsigned depth, unsigned& height, std::vector<std::uint32_t>& inOrder,
                     std::vector<std::string>& faults) {
  if (at == platform::kNoEntry) {
    height = std::max(height, depth);
    return 1;
  }
  const RawEntry& entry = entries.at(at);
  if (parentRed && entry.red)
    faults.push_back("red entry " + std::to_string(at) + " under a red one");
  const unsigned left =
      BlackHeight(entries, entry.left, entry.red, depth + 1, height, inOrder, faults);
  inOrder.push_back(at);
  const unsigned right =
      BlackHeight(entries, entry.right, entry.red, depth + 1, height, inOrder, faults);
  if (left != right) faults.push_back("black heights differ below " + std::to_string(at));
  return left + (entry.red ? 0 : 1);
}

// Every storage's tree: in the readers' order, black at the top, red-black
// rules kept, and no higher than its number of children needs.
std::vector<std::string> TreeFaults(const std::vector<std::uint8_t>& bytes) {
  const std::vector<RawEntry> entries = RawDirectory(bytes);
  std::vector<std::string> faults;
  for (std::size_t storage = 0; storage < entries.size(); ++storage) {
    const RawEntry& parent = entries[storage];
    if (parent.kind != 1 && parent.kind != 5) continue;
    if (parent.child == platform::kNoEntry) continue;
    const std::string where = "storage " + std::to_string(storage) + ": ";
    if (entries.at(parent.child).red) faults.push_back(where + "red at the top");
    unsigned height = 0;
    std::vector<std::uint32_t> inOrder;
    std::vector<std::string> broken;
    BlackHeight(entries, parent.child, false, 0, height, inOrder, broken);
    for (const std::string& fault : broken) faults.push_back(where + fault);
    for (std::size_t i = 1; i < inOrder.size(); ++i)
      if (platform::CompareElementNames(entries[inOrder[i - 1]].name, entries[inOrder[i]].name) >=
          0)
        faults.push_back(where + "out of order at " + std::to_string(inOrder[i]));
    if (height != static_cast<unsigned>(std::bit_width(inOrder.size())))
      faults.push_back(where + "height " + std::to_string(height) + " for " +
                       std::to_string(inOrder.size()) + " children");
  }
  return faults;
}

// Every shape the writer makes reads the same with our reader and libgsf,
// and every storage's tree is as short as it can be and keeps the red-black
// rules, so that each reader finds a name in logarithmic time.
TEST(CompoundFileWriterTest, WrittenShapesReadTheSameAndKeepTheRedBlackRules) {
  TempDir dir;
  std::vector<Fixture> fixtures = WriterFixtures(dir);
  for (const WriterShape& shape : WriterShapes())
    fixtures.push_back({"shape-" + shape.name, WrittenShape(shape)});
  for (const Fixture& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    const fs::path file = dir / "written.amb";
    WriteBytes(file, fixture.bytes);
    const TreeDump theirs = DumpWithLibgsf(file);
    const TreeDump ours = DumpWithOurReader(file);
    EXPECT_FALSE(theirs.HasErrors()) << OutcomeName(theirs.outcome);
    EXPECT_FALSE(ours.HasErrors()) << OutcomeName(ours.outcome);
    EXPECT_EQ(ours.text, theirs.text);
    EXPECT_EQ(TreeFaults(fixture.bytes), std::vector<std::string>{});
    // Every element written is reached.
    const std::vector<RawEntry> entries = RawDirectory(fixture.bytes);
    EXPECT_EQ(std::count(ours.text.begin(), ours.text.end(), '\n'),
              std::count_if(entries.begin(), entries.end(), [](const RawEntry& entry) {
                return entry.kind == 1 || entry.kind == 2;
              }));
  }
}

// --- shapes no writer of ours makes

class HostileShapeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Storage> Open(const std::vector<std::uint8_t>& bytes) {
    WriteBytes(file, bytes);
    std::unique_ptr<Storage> root;
    EXPECT_EQ(Hex(platform::OpenStorageFile(file.u16string().c_str(), kReadAlone, root)),
              Hex(S_OK));
    return root;
  }

  static std::vector<std::uint8_t> Read(Storage& storage, const std::u16string& name) {
    std::unique_ptr<StorageStream> stream;
    std::vector<std::uint8_t> content;
    if (FAILED(storage.OpenStream(name.c_str(), kReadAlone, stream))) return content;
    std::uint8_t chunk[2000];
    ULONG delivered = 0;
    do {
      if (FAILED(stream->Read(chunk, sizeof chunk, &delivered))) return {};
      content.insert(content.end(), chunk, chunk + delivered);
    } while (delivered == sizeof chunk);
    return content;
  }

  TempDir dir;
  fs::path file = dir / "hostile.amb";
};

TEST_F(HostileShapeTest, LongSiblingChainsAreListedAndSearched) {
  for (const TreeShape shape : {TreeShape::kChain, TreeShape::kBalanced}) {
    const std::vector<MadeEntry> entries = FlatEntries(40000, shape, 8);
    const std::unique_ptr<Storage> root = Open(MakeCompoundFile(entries));
    ASSERT_TRUE(root);
    for (const std::size_t i : {std::size_t{1}, std::size_t{20000}, std::size_t{40000}})
      EXPECT_EQ(Read(*root, entries[i].name), entries[i].content) << i;
    std::unique_ptr<StorageStream> missing;
    EXPECT_EQ(Hex(root->OpenStream(u"f0040001.htm", kReadAlone, missing)), Hex(STG_E_FILENOTFOUND));
    std::vector<platform::StorageElement> elements;
    ASSERT_EQ(Hex(root->Enumerate(elements)), Hex(S_OK));
    ASSERT_EQ(elements.size(), 40000u);
    EXPECT_EQ(elements.front().name, entries[1].name);
    EXPECT_EQ(elements.back().name, entries[40000].name);
    // Once listed, every element opens in any letter case.
    for (std::size_t i = 1; i <= 40000; i += 997) {
      std::u16string upper = entries[i].name;
      upper[0] = u'F';
      EXPECT_EQ(Read(*root, upper), entries[i].content) << i;
    }
  }
}

TEST_F(HostileShapeTest, StoragesNestedPastTheLimitEndAsDamage) {
  for (const std::size_t depth : {300u, 20000u, 100000u}) {
    std::unique_ptr<Storage> storage = Open(MakeCompoundFile(NestedEntries(depth)));
    ASSERT_TRUE(storage);
    std::vector<std::unique_ptr<Storage>> walk;
    HRESULT hr = S_OK;
    while (walk.size() < depth) {
      std::unique_ptr<Storage> child;
      hr = (walk.empty() ? *storage : *walk.back()).OpenStorage(u"D", kReadAlone, child);
      if (FAILED(hr)) break;
      walk.push_back(std::move(child));
    }
    EXPECT_EQ(walk.size(), 256u) << depth;
    EXPECT_EQ(Hex(hr), Hex(STG_E_DOCFILECORRUPT)) << depth;
    EXPECT_EQ(Read(*walk.back(), u"p.htm"), Bytes("level 256"));
    // The storages go in any order; the file stays open until the last.
    storage.reset();
    walk.erase(walk.begin(), walk.begin() + 128);
    EXPECT_EQ(Read(*walk.front(), u"p.htm"), Bytes("level 129"));
  }
}

// Loops end as damage. A link to no element ends its branch, so the rest of
// the package stays readable, and the listing tells of it: lookups find what
// they found before, and what hung below the link is known to be missing.
TEST_F(HostileShapeTest, LoopsEndAsDamageAndStrayLinksAsNothing) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<MadeEntry>&);
    HRESULT open;        // of "d", the first storage
    HRESULT list;        // of the root
    std::size_t listed;  // elements of the root
    const char* lost;    // links of the root's tree to no element
  };
  // Entry 7 is an unused entry that the damage may link in.
  const Case cases[] = {
      {"a storage that holds itself", [](std::vector<MadeEntry>& e) { e[1].child = 1; }, S_OK, S_OK,
       2, ""},
      {"a storage that holds the root", [](std::vector<MadeEntry>& e) { e[1].child = 0; }, S_OK,
       S_OK, 2, ""},
      {"a sibling link to the root, as writers store none",
       [](std::vector<MadeEntry>& e) { e[2].right = 0; }, S_OK, S_OK, 2, ""},
      {"siblings in a loop", [](std::vector<MadeEntry>& e) { e[2].left = 1; }, S_OK,
       STG_E_DOCFILECORRUPT, 0, ""},
      {"a sibling past the directory", [](std::vector<MadeEntry>& e) { e[2].right = 0x00FFFFFF; },
       S_OK, S_OK, 2, "outside 16777215"},
      {"the first child past the directory",
       [](std::vector<MadeEntry>& e) { e[0].child = 0x7FFFFFFF; }, STG_E_FILENOTFOUND, S_OK, 0,
       "outside 2147483647"},
      {"a sibling marked unused", [](std::vector<MadeEntry>& e) { e[1].right = 7; }, S_OK, S_OK, 1,
       "unused 7"},
      {"an unused entry that the whole tree hangs below",
       [](std::vector<MadeEntry>& e) {
         e[0].child = 7;
         e[7].left = 1;
         e[1].right = MadeEntry::kNone;
         e[7].right = 2;
       },
       STG_E_FILENOTFOUND, S_OK, 0, "unused 7"},
      {"a stream marked unused", [](std::vector<MadeEntry>& e) { e[2].kind = MadeEntry::kUnused; },
       S_OK, S_OK, 1, "unused 2"},
  };
  for (const Case& c : cases) {
    std::vector<MadeEntry> entries = NestedEntries(3);
    MadeEntry unused;
    unused.name = u"gone";
    unused.kind = MadeEntry::kUnused;
    entries.push_back(unused);
    c.damage(entries);
    const std::unique_ptr<Storage> root = Open(MakeCompoundFile(entries));
    ASSERT_TRUE(root) << c.what;
    std::unique_ptr<Storage> child;
    EXPECT_EQ(Hex(root->OpenStorage(u"d", kReadAlone, child)), Hex(c.open)) << c.what;
    // Asked before the listing and after it alike.
    EXPECT_EQ(LostLinksOf(*root), FAILED(c.list) ? "cannot tell" : c.lost) << c.what;
    std::vector<platform::StorageElement> elements;
    EXPECT_EQ(Hex(root->Enumerate(elements)), Hex(c.list)) << c.what;
    EXPECT_EQ(elements.size(), c.listed) << c.what;
    EXPECT_EQ(LostLinksOf(*root), FAILED(c.list) ? "cannot tell" : c.lost) << c.what;
    if (!child) continue;
    // A storage that holds one above it ends the walk there.
    std::unique_ptr<Storage> inner;
    const HRESULT innerResult = child->OpenStorage(u"d", kReadAlone, inner);
    EXPECT_TRUE(innerResult == STG_E_DOCFILECORRUPT || innerResult == STG_E_FILENOTFOUND ||
                innerResult == S_OK)
        << c.what;
  }
}

// An element may be named "": it is found, listed and read like any other,
// storages below it too, and only as its kind.
TEST_F(HostileShapeTest, AnEmptyNameIsAName) {
  std::vector<MadeEntry> made(5);
  made[1] = {u"", MadeEntry::kStorage};
  made[2] = {u"a.htm", MadeEntry::kStream};
  made[3] = {u"", MadeEntry::kStream};
  made[4] = {u"x.htm", MadeEntry::kStream};
  made[2].content = Bytes("top a");
  made[3].content = Bytes("empty in empty");
  made[4].content = Bytes("x in empty");
  LinkChildren(made, 0, {1, 2}, TreeShape::kBalanced);
  LinkChildren(made, 1, {3, 4}, TreeShape::kChain);
  const std::vector<std::uint8_t> bytes = MakeCompoundFile(made);
  for (const bool listFirst : {false, true}) {
    SCOPED_TRACE(listFirst ? "listed first" : "looked up first");
    const std::unique_ptr<Storage> root = Open(bytes);
    ASSERT_TRUE(root);
    if (listFirst) {
      std::vector<platform::StorageElement> elements;
      ASSERT_EQ(Hex(root->Enumerate(elements)), Hex(S_OK));
      ASSERT_EQ(elements.size(), 2u);
      EXPECT_EQ(elements[0].name, u"");
      EXPECT_TRUE(elements[0].isStorage);
    }
    std::unique_ptr<StorageStream> stream;
    EXPECT_EQ(Hex(root->OpenStream(u"", kReadAlone, stream)), Hex(STG_E_FILENOTFOUND));
    std::unique_ptr<Storage> empty;
    ASSERT_EQ(Hex(root->OpenStorage(u"", kReadAlone, empty)), Hex(S_OK));
    EXPECT_EQ(Read(*empty, u""), made[3].content);
    EXPECT_EQ(Read(*empty, u"X.HTM"), made[4].content);
    EXPECT_EQ(Read(*root, u"a.htm"), made[2].content);
    std::unique_ptr<Storage> none;
    EXPECT_EQ(Hex(empty->OpenStorage(u"", kReadAlone, none)), Hex(STG_E_FILENOTFOUND));
  }
}

// The tables of a small made file (512-byte sectors, one allocation table
// sector, one small-stream table sector), read and changed in place.
class MadeFileTables {
 public:
  explicit MadeFileTables(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  std::uint32_t Next(std::uint32_t sector) const { return Word(Table(0x4C) + 4 * sector); }
  void SetNext(std::uint32_t sector, std::uint32_t next) { Put(Table(0x4C) + 4 * sector, next); }
  std::uint32_t NextSmall(std::uint32_t unit) const { return Word(Table(0x3C) + 4 * unit); }
  void SetNextSmall(std::uint32_t unit, std::uint32_t next) { Put(Table(0x3C) + 4 * unit, next); }
  std::uint32_t Start(std::uint32_t entry) const { return Word(EntryAt(entry) + 0x74); }
  void SetStart(std::uint32_t entry, std::uint32_t sector) { Put(EntryAt(entry) + 0x74, sector); }
  void SetSize(std::uint32_t entry, std::uint32_t size) { Put(EntryAt(entry) + 0x78, size); }
  // The sector (or small sector) at `index` of the chain that starts at `start`.
  std::uint32_t Along(std::uint32_t start, std::uint32_t index, bool small) const {
    for (; index != 0; --index) start = small ? NextSmall(start) : Next(start);
    return start;
  }
  std::uint32_t DirectorySector() const { return Word(0x30); }
  std::uint32_t TableSector() const { return Word(0x4C); }

 private:
  static std::size_t At(std::uint32_t sector) { return (std::size_t{sector} + 1) * 512; }
  // The first sector that the header's field at `field` names.
  std::size_t Table(std::size_t field) const { return At(Word(field)); }
  std::size_t EntryAt(std::uint32_t entry) const {
    std::uint32_t sector = DirectorySector();
    for (std::uint32_t i = 0; i < entry / 4; ++i) sector = Next(sector);
    return At(sector) + (entry % 4) * 128;
  }
  std::uint32_t Word(std::size_t at) const {
    return bytes_[at] | bytes_[at + 1] << 8 | bytes_[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes_[at + 3]) << 24;
  }
  void Put(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }

  std::vector<std::uint8_t>& bytes_;
};

constexpr std::uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFFu;

// Entries 1 and 2 are large (chains of ten sectors), 3 and 4 small (chains of
// five small sectors), each of its own bytes.
std::vector<MadeEntry> TwoLargeAndTwoSmallStreams() {
  std::vector<MadeEntry> made(5);
  const char16_t* names[] = {u"", u"a.htm", u"b.htm", u"c.htm", u"d.htm"};
  for (std::uint32_t i = 1; i < made.size(); ++i) {
    made[i].name = names[i];
    made[i].content.resize(i <= 2 ? 5000 : 300);
    for (std::size_t at = 0; at < made[i].content.size(); ++at)
      made[i].content[at] = static_cast<std::uint8_t>(at * 7 + i);
  }
  LinkChildren(made, 0, {1, 2, 3, 4}, TreeShape::kBalanced);
  return made;
}

// A stream's chain that loops, that meets another chain or the file's own
// tables, or that ends before the stream's size does, is damage at the step
// that shows it: never repeated, borrowed or made-up bytes, and the other
// streams stay readable.
TEST_F(HostileShapeTest, ChainsThatLoopOrMeetAnotherEndAsDamage) {
  const std::vector<MadeEntry> made = TwoLargeAndTwoSmallStreams();
  const std::vector<std::uint8_t> sound = MakeCompoundFile(made);

  struct Case {
    const char* what;
    void (*damage)(MadeFileTables&);
    std::uint32_t damaged;  // the entry that no longer reads
  };
  const Case cases[] = {
      {"a chain that loops",
       [](MadeFileTables& t) {
         const std::uint32_t second = t.Next(t.Start(1));
         t.SetNext(t.Next(t.Next(second)), second);
       },
       1},
      {"two streams on one chain", [](MadeFileTables& t) { t.SetStart(2, t.Start(1)); }, 2},
      {"a stream on the directory", [](MadeFileTables& t) { t.SetStart(1, t.DirectorySector()); },
       1},
      {"a stream on the allocation table",
       [](MadeFileTables& t) { t.SetStart(1, t.TableSector()); }, 1},
      {"a small chain that loops",
       [](MadeFileTables& t) {
         const std::uint32_t second = t.NextSmall(t.Start(3));
         t.SetNextSmall(t.NextSmall(t.NextSmall(second)), second);
       },
       3},
      {"two small streams on one chain", [](MadeFileTables& t) { t.SetStart(4, t.Start(3)); }, 4},
      {"a chain shorter than its size",
       [](MadeFileTables& t) { t.SetNext(t.Along(t.Start(1), 5, false), kEndOfChain); }, 1},
      {"a chain that ends on a free sector",
       [](MadeFileTables& t) { t.SetNext(t.Along(t.Start(1), 5, false), kFreeSector); }, 1},
      {"a size past the end of its chain", [](MadeFileTables& t) { t.SetSize(2, 5200); }, 2},
      {"a small chain shorter than its size",
       [](MadeFileTables& t) { t.SetNextSmall(t.Along(t.Start(3), 2, true), kEndOfChain); }, 3},
      {"a small size past the end of its chain", [](MadeFileTables& t) { t.SetSize(4, 400); }, 4},
      {"a small stream past the small-stream area", [](MadeFileTables& t) { t.SetSize(0, 320); },
       4},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = sound;
    MadeFileTables tables(bytes);
    c.damage(tables);
    const std::unique_ptr<Storage> root = Open(bytes);
    ASSERT_TRUE(root) << c.what;
    for (std::uint32_t i = 1; i < made.size(); ++i) {
      // Read twice: walking a sound chain again is no loop.
      for (int pass = 0; pass < 2; ++pass) {
        const std::vector<std::uint8_t> read = Read(*root, made[i].name);
        if (i == c.damaged) {
          EXPECT_TRUE(read.empty()) << c.what << ": " << i << " gave " << read.size() << " bytes";
        } else {
          EXPECT_EQ(read, made[i].content) << c.what << ": " << i;
        }
      }
    }
  }
}

// A chain that ends before its stream's size is found where it ends, not
// when the stream is opened: every read up to there delivers the stream's
// bytes, the read that passes the end fails, and so does every read after.
TEST_F(HostileShapeTest, ReadsFailWhereAChainEndsShort) {
  const std::vector<MadeEntry> made = TwoLargeAndTwoSmallStreams();
  struct Case {
    const char* what;
    std::uint32_t entry;
    bool small;
    std::uint32_t unit;  // bytes a sector (or small sector) holds
  };
  for (const Case& c : {Case{"large", 1, false, 512}, Case{"small", 3, true, 64}}) {
    constexpr std::uint32_t kKept = 3;  // units left in the chain
    std::vector<std::uint8_t> bytes = MakeCompoundFile(made);
    MadeFileTables tables(bytes);
    const std::uint32_t last = tables.Along(tables.Start(c.entry), kKept - 1, c.small);
    if (c.small) {
      tables.SetNextSmall(last, kEndOfChain);
    } else {
      tables.SetNext(last, kEndOfChain);
    }
    const std::unique_ptr<Storage> root = Open(bytes);
    ASSERT_TRUE(root) << c.what;
    std::unique_ptr<StorageStream> stream;
    ASSERT_EQ(Hex(root->OpenStream(made[c.entry].name.c_str(), kReadAlone, stream)), Hex(S_OK))
        << c.what;
    const std::vector<std::uint8_t>& content = made[c.entry].content;
    std::vector<std::uint8_t> chunk(c.unit);
    for (std::uint32_t i = 0; i < kKept; ++i) {
      ULONG delivered = 0;
      ASSERT_EQ(Hex(stream->Read(chunk.data(), c.unit, &delivered)), Hex(S_OK)) << c.what << i;
      ASSERT_EQ(delivered, c.unit) << c.what << i;
      EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), content.begin() + i * c.unit))
          << c.what << i;
    }
    for (int again = 0; again < 2; ++again) {
      ULONG delivered = 1;
      EXPECT_EQ(Hex(stream->Read(chunk.data(), 1, &delivered)), Hex(STG_E_READFAULT)) << c.what;
      EXPECT_EQ(delivered, 0u) << c.what;
    }
  }
}

// A tree out of the directory's order (a damaged name, say): what the
// listing shows opens, before the listing and after it.
TEST_F(HostileShapeTest, WhatIsListedOpensInATreeOutOfOrder) {
  std::vector<MadeEntry> made(4);
  const char16_t* names[] = {u"", u"a.htm", u"b.htm", u"c.htm"};
  for (std::uint32_t i = 1; i < made.size(); ++i) {
    made[i].name = names[i];
    made[i].content = Bytes(std::string("page ") + static_cast<char>('0' + i));
  }
  // c, then b, then a as right siblings: a walk for "a" turns left at "c".
  LinkChildren(made, 0, {3, 2, 1}, TreeShape::kChain);
  const std::vector<std::uint8_t> bytes = MakeCompoundFile(made);
  for (const bool listFirst : {false, true}) {
    const std::unique_ptr<Storage> root = Open(bytes);
    ASSERT_TRUE(root);
    if (listFirst) {
      std::vector<platform::StorageElement> elements;
      ASSERT_EQ(Hex(root->Enumerate(elements)), Hex(S_OK));
      ASSERT_EQ(elements.size(), 3u);
    }
    for (std::uint32_t i = 1; i < made.size(); ++i)
      EXPECT_EQ(Read(*root, made[i].name), made[i].content) << listFirst << " " << i;
    std::unique_ptr<StorageStream> missing;
    EXPECT_EQ(Hex(root->OpenStream(u"d.htm", kReadAlone, missing)), Hex(STG_E_FILENOTFOUND));
  }
}

// Names the writer refuses: the 32 units a directory entry has room for, and
// a second name that differs only by letter case.
TEST_F(HostileShapeTest, NamesTheWriterRefusesAreListed) {
  std::vector<MadeEntry> entries(4);
  entries[1].name = u"abcdefghijabcdefghijabcdefghijAB";  // 32 units
  entries[2].name = u"Page.htm";
  entries[3].name = u"PAGE.htm";
  for (std::size_t i = 1; i < entries.size(); ++i) entries[i].content = Bytes(std::to_string(i));
  entries[0].child = 2;
  entries[2].left = 1;
  entries[2].right = 3;
  const std::unique_ptr<Storage> root = Open(MakeCompoundFile(entries));
  ASSERT_TRUE(root);
  std::vector<platform::StorageElement> elements;
  ASSERT_EQ(Hex(root->Enumerate(elements)), Hex(S_OK));
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0].name, entries[1].name);
  // A request can name no more than 31 units; either spelling finds one page.
  std::unique_ptr<StorageStream> stream;
  EXPECT_EQ(Hex(root->OpenStream(entries[1].name.c_str(), kReadAlone, stream)),
            Hex(STG_E_FILENOTFOUND));
  EXPECT_FALSE(Read(*root, u"page.htm").empty());
}

// A file in memory, read at positions.
class MemoryFile final : public platform::PositionalFile {
 public:
  explicit MemoryFile(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  HRESULT Size(std::uint64_t& size) const override {
    size = bytes_.size();
    return S_OK;
  }
  HRESULT ReadAt(std::uint64_t offset, void* buffer, std::size_t count,
                 std::size_t& delivered) const override {
    delivered = offset < bytes_.size() ? std::min<std::size_t>(count, bytes_.size() - offset) : 0;
    std::memcpy(buffer, bytes_.data() + std::min<std::size_t>(offset, bytes_.size()), delivered);
    return S_OK;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// One file read by many threads at once, each stream at its own place.
TEST(CompoundFileTest, ThreadsReadOneFileAtOnce) {
  TempDir dir;
  const std::vector<MadeEntry> entries = FlatEntries(64, TreeShape::kBalanced, 0);
  std::vector<MadeEntry> sized = entries;
  for (std::size_t i = 1; i < sized.size(); ++i)
    sized[i].content =
        PatternBytes(i % 2 == 0 ? 1000 + i : 20000 + 97 * i, static_cast<unsigned>(i));
  std::shared_ptr<platform::CompoundFile> file;
  ASSERT_EQ(Hex(platform::CompoundFile::Open(std::make_unique<MemoryFile>(MakeCompoundFile(sized)),
                                             file)),
            Hex(S_OK));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < 20; ++round) {
        const std::size_t i = 1 + (t * 7 + round * 13) % 64;
        platform::EntryId id = 0;
        platform::DirectoryEntry entry;
        if (FAILED(file->FindChild(file->Root(), sized[i].name, id, entry))) {
          ++wrong;
          continue;
        }
        platform::StreamCursor cursor = platform::StreamCursor::AtStartOf(entry);
        std::vector<std::uint8_t> content(entry.size);
        std::size_t done = 0;
        while (done < content.size()) {
          std::size_t delivered = 0;
          const std::size_t step = std::min<std::size_t>(333 + t, content.size() - done);
          if (FAILED(file->ReadStream(entry, cursor, content.data() + done, step, delivered)) ||
              delivered == 0)
            break;
          done += delivered;
        }
        if (content != sized[i].content) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// An account that grants or refuses as a test says, and counts what it holds.
class GateAccount final : public platform::TableAccount {
 public:
  bool TryCharge(std::uint64_t bytes) override {
    if (!open) return false;
    charged += bytes;
    return true;
  }
  void Release(std::uint64_t bytes) noexcept override { charged -= bytes; }

  bool open = true;
  std::uint64_t charged = 0;
};

// Reads the stream `entry` whole; the first failure when it fails.
HRESULT ReadWhole(platform::CompoundFile& file, const MadeEntry& made,
                  std::vector<std::uint8_t>& content) {
  platform::EntryId id = 0;
  platform::DirectoryEntry entry;
  if (const HRESULT hr = file.FindChild(file.Root(), made.name, id, entry); FAILED(hr)) return hr;
  platform::StreamCursor cursor = platform::StreamCursor::AtStartOf(entry);
  content.assign(entry.size, 0);
  std::size_t delivered = 0;
  return file.ReadStream(entry, cursor, content.data(), content.size(), delivered);
}

// The tables are charged before they grow and given back whole; a refused
// charge fails the lookup as such and leaves the tables sound, so that the
// same reads give the right bytes once memory is back.
TEST(CompoundFileTest, TablesAreChargedAndARefusalLeavesThemSound) {
  std::vector<MadeEntry> sized = FlatEntries(200, TreeShape::kBalanced, 0);
  for (std::size_t i = 1; i < sized.size(); ++i)
    sized[i].content =
        PatternBytes(i % 2 == 0 ? 1000 + i : 9000 + 97 * i, static_cast<unsigned>(i));
  const auto account = std::make_shared<GateAccount>();
  std::shared_ptr<platform::CompoundFile> file;
  {
    const platform::TableAccountScope scope(account);
    ASSERT_EQ(Hex(platform::CompoundFile::Open(
                  std::make_unique<MemoryFile>(MakeCompoundFile(sized)), file)),
              Hex(S_OK));
  }
  std::vector<std::uint8_t> content;
  for (std::size_t i = 1; i < sized.size() / 2; ++i) {
    ASSERT_EQ(Hex(ReadWhole(*file, sized[i], content)), Hex(S_OK));
    ASSERT_GE(account->charged, file->HeldBytes());
  }
  EXPECT_GT(file->HeldBytes(), 0u);

  account->open = false;
  std::size_t refused = 0;
  for (std::size_t i = sized.size() / 2; i < sized.size(); ++i) {
    const HRESULT hr = ReadWhole(*file, sized[i], content);
    if (FAILED(hr)) {
      EXPECT_EQ(Hex(hr), Hex(STG_E_INSUFFICIENTMEMORY)) << i;
      ++refused;
    }
    EXPECT_GE(account->charged, file->HeldBytes());
  }
  EXPECT_GT(refused, 0u);

  account->open = true;
  for (std::size_t i = 1; i < sized.size(); ++i) {
    ASSERT_EQ(Hex(ReadWhole(*file, sized[i], content)), Hex(S_OK)) << i;
    EXPECT_EQ(content, sized[i].content) << i;
  }
  file.reset();
  EXPECT_EQ(account->charged, 0u);
}

// A reader opened with no account in force counts nothing and refuses
// nothing, and one whose first charge is refused does not open.
TEST(CompoundFileTest, OpensWithoutAnAccountAndNotWhenItsFirstChargeIsRefused) {
  const std::vector<std::uint8_t> bytes =
      MakeCompoundFile(FlatEntries(3, TreeShape::kBalanced, 10));
  std::shared_ptr<platform::CompoundFile> file;
  EXPECT_EQ(Hex(platform::CompoundFile::Open(std::make_unique<MemoryFile>(bytes), file)),
            Hex(S_OK));
  const auto account = std::make_shared<GateAccount>();
  account->open = false;
  const platform::TableAccountScope scope(account);
  EXPECT_EQ(Hex(platform::CompoundFile::Open(std::make_unique<MemoryFile>(bytes), file)),
            Hex(STG_E_INSUFFICIENTMEMORY));
  EXPECT_EQ(file, nullptr);
}

// Reads the stream `name` of `root` whole, in steps of `step` bytes; empty
// when it cannot be read.
std::vector<std::uint8_t> ReadThrough(Storage& root, const std::u16string& name, ULONG step) {
  std::unique_ptr<StorageStream> stream;
  if (FAILED(root.OpenStream(name.c_str(), kReadAlone, stream))) return {};
  std::vector<std::uint8_t> content;
  std::vector<std::uint8_t> buffer(step);
  for (;;) {
    ULONG delivered = 0;
    if (FAILED(stream->Read(buffer.data(), step, &delivered))) return {};
    if (delivered == 0) return content;
    content.insert(content.end(), buffer.begin(), buffer.begin() + delivered);
  }
}

// Roots opened from one descriptor under one account read through one
// reader: threads reading through different roots at once get the right
// bytes, the tables are charged about once however many roots read them, and
// the charge stays while any root is open and goes back with the last, in
// whatever order they close. Another account's roots are charged apart.
TEST(CompoundFileTest, RootsOfOneDescriptorShareOneChargeOfTheirTables) {
  TempDir dir;
  std::vector<MadeEntry> sized = FlatEntries(48, TreeShape::kBalanced, 0);
  for (std::size_t i = 1; i < sized.size(); ++i)
    sized[i].content =
        PatternBytes(i % 2 == 0 ? 1500 + i : 30000 + 97 * i, static_cast<unsigned>(i));
  const fs::path path = dir.WriteFile("shared.amb", MakeCompoundFile(sized));
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  const auto openRoot = [&](const std::shared_ptr<GateAccount>& account) {
    const platform::TableAccountScope scope(account);
    std::unique_ptr<Storage> root;
    EXPECT_EQ(Hex(platform::OpenStorageDescriptor(descriptor, kReadAlone, root)), Hex(S_OK));
    return root;
  };

  const auto alone = std::make_shared<GateAccount>();
  std::unique_ptr<Storage> solo = openRoot(alone);
  ASSERT_NE(solo, nullptr);
  for (std::size_t i = 1; i < sized.size(); ++i)
    ASSERT_EQ(ReadThrough(*solo, sized[i].name, 4096), sized[i].content);

  constexpr unsigned kRoots = 8;
  const auto shared = std::make_shared<GateAccount>();
  std::vector<std::unique_ptr<Storage>> roots;
  for (unsigned r = 0; r < kRoots; ++r) roots.push_back(openRoot(shared));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kRoots; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t round = 0; round < sized.size() - 1; ++round) {
        const std::size_t i = 1 + (t * 5 + round) % (sized.size() - 1);
        if (ReadThrough(*roots[t], sized[i].name, 333 + 64 * t) != sized[i].content) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // What one root holds, give or take the steps the charge is made in.
  EXPECT_LE(shared->charged, alone->charged + platform::kTableChargeStep);
  EXPECT_GT(shared->charged, 0u);

  solo.reset();
  EXPECT_EQ(alone->charged, 0u);
  const std::uint64_t charged = shared->charged;
  for (const unsigned r : {3u, 0u, 7u, 1u, 6u, 2u, 5u}) {
    roots[r].reset();
    EXPECT_EQ(shared->charged, charged) << r;
  }
  // A root opened while another is open shares its reader too.
  std::unique_ptr<Storage> late = openRoot(shared);
  EXPECT_EQ(ReadThrough(*late, sized[5].name, 4096), sized[5].content);
  EXPECT_EQ(shared->charged, charged);
  roots[4].reset();
  EXPECT_EQ(shared->charged, charged);
  late.reset();
  EXPECT_EQ(shared->charged, 0u);
  close(descriptor);
}

TEST(CompoundFileTest, OpensFromADescriptorAndLeavesItToTheCaller) {
  TempDir dir;
  const fs::path path =
      dir.WriteFile("d.amb", MakeCompoundFile(FlatEntries(3, TreeShape::kBalanced, 10)));
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  {
    std::unique_ptr<Storage> root;
    ASSERT_EQ(Hex(platform::OpenStorageDescriptor(descriptor, kReadAlone, root)), Hex(S_OK));
    std::unique_ptr<StorageStream> stream;
    EXPECT_EQ(Hex(root->OpenStream(u"f0000002.htm", kReadAlone, stream)), Hex(S_OK));
    // Another reader of the file, by its path, is not kept out.
    std::unique_ptr<Storage> second;
    EXPECT_EQ(Hex(platform::OpenStorageFile(path.u16string().c_str(), kReadAlone, second)),
              Hex(S_OK));
  }
  EXPECT_EQ(fcntl(descriptor, F_GETFD), FD_CLOEXEC);
  close(descriptor);
  const int folder = open(dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
  std::unique_ptr<Storage> root;
  EXPECT_EQ(Hex(platform::OpenStorageDescriptor(folder, kReadAlone, root)),
            Hex(STG_E_ACCESSDENIED));
  close(folder);
  EXPECT_EQ(Hex(platform::OpenStorageDescriptor(-1, kReadAlone, root)), Hex(E_INVALIDARG));
}

}  // namespace
