// A registration script, run forwards and then backwards against a registry
// in memory, as the DLL runs its own against the system's.
#include "registry/registry_script.h"

#include <string_view>

#include "fuzz/targets.h"
#include "tests/support/memory_registry.h"

int FuzzRegistryScript(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ScriptPlaceholders placeholders = {{"MODULE", "C:\\it's here\\ambpp.dll"}};
  MemoryRegistry registry;
  RunRegistryScript(text, placeholders, registry, true);
  RunRegistryScript(text, placeholders, registry, false);
  return 0;
}
