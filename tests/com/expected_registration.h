// The keys and values the class registration makes below HKEY_CLASSES_ROOT,
// as the in-memory and the system's registry tests both expect them.
#pragma once

#include <string>

#include "tests/support/memory_registry.h"

// Pairs each key path with its values, so a test can compare a whole registration at once and
// notice a surplus key as well as a missing one. The ids and names are constants because several
// keys repeat them.
inline constexpr char kClassId[] = "{6344A3A0-96A7-11D4-88CC-000000000000}";
inline constexpr char kTypeLibId[] = "{6344A393-96A7-11D4-88CC-000000000000}";
inline constexpr char kDisplayName[] = "Ambrel Pluggable Protocol Class";
inline const std::string kClassKey = std::string("CLSID\\") + kClassId;

using Values = MemoryRegistry::Values;
using Tree = MemoryRegistry::Tree;

// An empty value name stands for a key's default value. CLSID is listed with no values because it
// exists only as a parent.
inline Tree ExpectedClassKeys(const std::string& modulePath) {
  return {
      {"ambrel.Handler.1", {{"", kDisplayName}}},
      {"ambrel.Handler.1\\CLSID", {{"", kClassId}}},
      {"ambrel.Handler", {{"", kDisplayName}}},
      {"ambrel.Handler\\CLSID", {{"", kClassId}}},
      {"ambrel.Handler\\CurVer", {{"", "ambrel.Handler.1"}}},
      {"CLSID", {}},
      {kClassKey, {{"", kDisplayName}}},
      {kClassKey + "\\ProgID", {{"", "ambrel.Handler.1"}}},
      {kClassKey + "\\VersionIndependentProgID", {{"", "ambrel.Handler"}}},
      {kClassKey + "\\InprocServer32", {{"", modulePath}, {"ThreadingModel", "Apartment"}}},
      {kClassKey + "\\TypeLib", {{"", kTypeLibId}}},
  };
}
