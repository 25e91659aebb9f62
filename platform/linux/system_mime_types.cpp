#include "platform/system_mime_types.h"

#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "platform/ascii.h"

namespace platform {

namespace {

constexpr const char* kSystemTable = "/etc/mime.types";

// What a browser needs of a documentation tree when the system has no table.
constexpr struct {
  const char16_t* extension;
  const char16_t* type;
} kCurrentWebTypes[] = {
    {u"avif", u"image/avif"},      {u"css", u"text/css"},
    {u"gif", u"image/gif"},        {u"htm", u"text/html"},
    {u"html", u"text/html"},       {u"ico", u"image/vnd.microsoft.icon"},
    {u"jpeg", u"image/jpeg"},      {u"jpg", u"image/jpeg"},
    {u"js", u"text/javascript"},   {u"json", u"application/json"},
    {u"map", u"application/json"}, {u"mjs", u"text/javascript"},
    {u"mp3", u"audio/mpeg"},       {u"mp4", u"video/mp4"},
    {u"oga", u"audio/ogg"},        {u"ogg", u"audio/ogg"},
    {u"ogv", u"video/ogg"},        {u"opus", u"audio/ogg"},
    {u"otf", u"font/otf"},         {u"pdf", u"application/pdf"},
    {u"png", u"image/png"},        {u"svg", u"image/svg+xml"},
    {u"svgz", u"image/svg+xml"},   {u"ttf", u"font/ttf"},
    {u"txt", u"text/plain"},       {u"wasm", u"application/wasm"},
    {u"wav", u"audio/wav"},        {u"webm", u"video/webm"},
    {u"webp", u"image/webp"},      {u"woff", u"font/woff"},
    {u"woff2", u"font/woff2"},     {u"xhtml", u"application/xhtml+xml"},
    {u"xml", u"application/xml"},  {u"zip", u"application/zip"},
};

std::u16string LowerAscii(std::u16string text) {
  for (char16_t& c : text) c = AsciiLower(c);
  return text;
}

// An ASCII word as UTF-16; empty when it holds anything else, which no
// extension or type of the table should.
std::u16string Wide(const std::string& word) {
  std::u16string wide;
  for (const char c : word) {
    if (static_cast<unsigned char>(c) >= 0x80) return {};
    wide.push_back(static_cast<char16_t>(c));
  }
  return wide;
}

using Table = std::unordered_map<std::u16string, std::u16string>;

// Lines of "type ext ext ..."; '#' starts a comment. The first line that
// names an extension gives its type.
bool ReadSystemTable(Table& table) {
  std::ifstream file(kSystemTable);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string type;
    if (!(words >> type) || type.find('/') == std::string::npos) continue;
    const std::u16string wideType = Wide(type);
    if (wideType.empty()) continue;
    std::string extension;
    while (words >> extension) {
      const std::u16string key = LowerAscii(Wide(extension));
      if (!key.empty()) table.try_emplace(key, wideType);
    }
  }
  return true;
}

const Table& TheTable() {
  static const Table table = [] {
    Table made;
    if (!ReadSystemTable(made)) {
      for (const auto& row : kCurrentWebTypes) made.emplace(row.extension, row.type);
    }
    return made;
  }();
  return table;
}

}  // namespace

const char16_t* SystemMimeType(const char16_t* extension) {
  if (extension == nullptr || *extension == u'\0') return u"";
  const Table& table = TheTable();
  const auto found = table.find(LowerAscii(extension));
  return found == table.end() ? u"" : found->second.c_str();
}

}  // namespace platform
