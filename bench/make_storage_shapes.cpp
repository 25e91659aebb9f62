// Usage: make_storage_shapes FOLDER
// Writes the packages that scripts/bench-storage measures the tool on:
// packages in the writer's own form, small and large, and compound files in
// shapes only a hostile writer makes.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "tests/support/compound_file_maker.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> Page(std::size_t number) {
  std::string text = "<html><head><title>Page " + std::to_string(number) + "</title></head><body>";
  while (text.size() < 1000) text += "<p>A line of the page, as a reader would see it.</p>";
  text += "</body></html>";
  return {text.begin(), text.end()};
}

std::u16string Numbered(const char* prefix, std::size_t number, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%0*zu", prefix, digits, number);
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

SettingsValues StartingAtIndex() {
  SettingsValues settings;
  settings.versionText = u"1.9";
  settings.startFile = u"index.htm";
  return settings;
}

// `folders` folders of `perFolder` pages each, beside an index; the page
// folder050/page0250.htm is in every package that has that many.
bool WritePackage(const fs::path& path, std::size_t folders, std::size_t perFolder,
                  std::size_t loose) {
  PackageWriter writer(path.u16string().c_str(), {StartingAtIndex()});
  if (FAILED(writer.AddStream(u"index.htm", Page(0), StreamEncoding::Both))) return false;
  if (FAILED(writer.AddStream(u"folder050/page0250.htm", Page(250), StreamEncoding::Both)))
    return false;
  for (std::size_t f = 0; f < folders; ++f) {
    for (std::size_t p = 0; p < perFolder; ++p) {
      if (f == 50 && p == 250) continue;
      const std::u16string path =
          Numbered("folder", f, 3) + u"/" + Numbered("page", p, 4) + u".htm";
      if (FAILED(writer.AddStream(path, Page(p), StreamEncoding::Both))) return false;
    }
  }
  for (std::size_t i = 0; i < loose; ++i) {
    if (FAILED(writer.AddStream(NumberedName(u"p", i, u".htm"), Page(i), StreamEncoding::Both)))
      return false;
  }
  return SUCCEEDED(writer.Commit());
}

// A package of `count` encoded pages in one folder, made byte by byte in the
// shape our writer gives it (one chain of right siblings, in name order):
// the writer itself takes time that grows with the square of the count.
std::vector<std::uint8_t> FlatPackage(std::size_t count) {
  std::vector<MadeEntry> entries(count + 2);
  std::vector<std::uint32_t> children;
  const double version = PackageVersionNumber(StartingAtIndex().versionText);
  for (std::size_t i = 1; i <= count; ++i) {
    entries[i].name = Numbered("p", i - 1, 7) + u".htm";
    entries[i].content = EncodeContentStream(version, Page(i), StreamEncoding::Both);
    children.push_back(static_cast<std::uint32_t>(i));
  }
  entries[count + 1].name = u"_settings";
  entries[count + 1].content = EncodeSettingsStream(EncodeSettingsValues(StartingAtIndex()));
  // Shorter names come first.
  children.insert(children.begin(), static_cast<std::uint32_t>(count + 1));
  LinkChildren(entries, 0, children, TreeShape::kChain);
  return MakeCompoundFile(entries);
}

// `count` streams under the root as one chain of right siblings.
std::vector<MadeEntry> SiblingChain(std::size_t count) {
  std::vector<MadeEntry> entries(count + 1);
  std::vector<std::uint32_t> children;
  for (std::size_t i = 1; i <= count; ++i) {
    entries[i].name = NumberedName(u"p", i, u".htm");
    entries[i].content = Page(i);
    children.push_back(static_cast<std::uint32_t>(i));
  }
  LinkChildren(entries, 0, children, TreeShape::kChain);
  return entries;
}

// `depth` storages each inside the one before, the innermost holding a page.
std::vector<MadeEntry> Nested(std::size_t depth) {
  std::vector<MadeEntry> entries(depth + 2);
  for (std::size_t i = 1; i <= depth; ++i) {
    entries[i].name.assign(1, u'd');
    entries[i].kind = MadeEntry::kStorage;
    entries[i - 1].child = static_cast<std::uint32_t>(i);
  }
  entries[depth + 1].name = u"index.htm";
  entries[depth + 1].content = Page(0);
  entries[depth].child = static_cast<std::uint32_t>(depth + 1);
  return entries;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const fs::path folder(argv[1]);
  fs::create_directories(folder);
  struct Made {
    const char* name;
    std::size_t folders, perFolder, loose;
  };
  const Made packages[] = {
      {"small.amb", 0, 0, 8},         // 10 streams and a folder
      {"wide.amb", 100, 500, 0},      // 50,000 streams in 100 folders
      {"flat-10k.amb", 0, 0, 10000},  // 10,000 streams in one folder
  };
  for (const Made& made : packages) {
    if (fs::exists(folder / made.name)) continue;
    if (!WritePackage(folder / made.name, made.folders, made.perFolder, made.loose)) {
      std::fprintf(stderr, "cannot write %s\n", made.name);
      return 1;
    }
  }
  WriteBytes(folder / "flat-100k.amb", FlatPackage(100000));
  WriteBytes(folder / "chain-40k.amb", MakeCompoundFile(SiblingChain(40000)));
  WriteBytes(folder / "nested-20k.amb", MakeCompoundFile(Nested(20000)));
  WriteBytes(folder / "nested-100k.amb", MakeCompoundFile(Nested(100000)));
  return 0;
}
