// The package versions the content stream targets choose from: below and
// from the version that brings the stream header.
#pragma once

#include <array>
#include <cstdint>

inline constexpr std::array<double, 5> kContentVersions = {1.0, 1.3, 1.4, 1.5, 2.0};

inline double ContentVersionFor(std::uint8_t choice) {
  return kContentVersions[choice % kContentVersions.size()];
}
