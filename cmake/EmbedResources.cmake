# Script mode: writes OUTPUT, a C++ source that holds each file of ENTRIES
# (id=path pairs) as a byte array and implements the resource lookup of the
# platform layer over them.
set(arrays "")
set(table "")
foreach(entry IN LISTS ENTRIES)
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 id)
  list(GET pair 1 path)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const std::uint8_t resource${id}[] = {${bytes}0};\n")
  string(APPEND table "    {${TYPE}, ${id}, resource${id}, ${size}},\n")
endforeach()
file(WRITE ${OUTPUT} "// Generated from the module's resource files; do not edit.
#include \"platform/resources.h\"

namespace platform {
namespace {

${arrays}
struct Resource {
  unsigned type;
  unsigned id;
  const std::uint8_t* bytes;
  std::size_t size;
};

const Resource kResources[] = {
${table}};

}  // namespace

std::span<const std::uint8_t> FindModuleResource(unsigned type, unsigned id) {
  for (const Resource& resource : kResources) {
    if (resource.type == type && resource.id == id) return {resource.bytes, resource.size};
  }
  return {};
}

}  // namespace platform
")
