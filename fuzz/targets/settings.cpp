// "_settings" bytes through the settings loader. First input byte even: the
// rest is the stream as stored; odd: the rest is a plain value sequence, which
// our writer scrambles and codes first, so that mutations reach the value
// reader instead of dying in the decoder.
#include "package/settings.h"

#include <cstdlib>
#include <span>

#include "fuzz/targets.h"
#include "package/package_writer.h"

int FuzzSettings(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  PackageSettings settings;
  if ((data[0] & 1u) != 0) {
    const std::vector<std::uint8_t> stored = EncodeSettingsStream(rest);
    LoadSettingsFromBytes(settings, stored.data(), stored.size());
  } else {
    LoadSettingsFromBytes(settings, rest.data(), rest.size());
  }
  // What the package access does next with the version text.
  (void)std::strtod(settings.versionText.Text(), nullptr);
  (void)FormatVersionOf(settings.versionText.Text());
  return 0;
}
