// Resources carried by the module that holds the handler: on Windows its
// resource section, on native builds the same files embedded at build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

inline constexpr unsigned kHtmlResourceType = 23;

// The bytes of the resource of `type` with the integer id `id`, or an empty
// span when the module has none.
std::span<const std::uint8_t> FindModuleResource(unsigned type, unsigned id);

}  // namespace platform
