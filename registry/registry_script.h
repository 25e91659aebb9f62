// The registration script: a text that lists registry keys below
// HKEY_CLASSES_ROOT with their values, run forwards to register and backwards
// to unregister.
//
// Grammar (whitespace separates tokens; '#' starts a comment to the end of
// the line):
//
//   script  := 'HKCR' '{' key* '}'
//   key     := mark? string ('=' string)? ('{' entry* '}')?
//   entry   := key | 'value' string '=' string
//   mark    := 'keep'      the key is never removed
//            | 'replace'   the key is removed with everything under it before
//                          it is written
//   string  := "'" any text, a quote written twice "'"
//
// Keys nest at most 512 deep, as in the system's registry; a deeper text is
// malformed.
//
// '%NAME%' in a string stands for the text the caller gives for NAME. It is
// replaced after the string has been read, so the replacement is never seen
// by the grammar and needs no quoting.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "registry/registry.h"

struct ScriptValue {
  std::string name;
  std::string data;
};

struct ScriptKey {
  std::string name;
  bool hasDefault = false;
  std::string defaultData;
  bool neverRemove = false;
  bool replaceWhenWritten = false;
  std::vector<ScriptValue> values;
  std::vector<ScriptKey> subkeys;
};

using ScriptPlaceholders = std::vector<std::pair<std::string, std::string>>;

struct ParsedScript {
  // Every key whose name was read, even when the text breaks off inside it,
  // so that a broken script can still be run backwards as far as it goes.
  std::vector<ScriptKey> keys;
  bool malformed = false;
};

ParsedScript ParseRegistryScript(std::string_view text, const ScriptPlaceholders& placeholders);

// Forwards: writes every key and value; a key that cannot be opened or
// created, or a malformed text, makes it run backwards over the same text and
// return DISP_E_EXCEPTION. A value that cannot be set is passed over.
// Backwards: removes the keys that hold nothing the script does not name.
// E_OUTOFMEMORY when memory runs out.
HRESULT RunRegistryScript(std::string_view text, const ScriptPlaceholders& placeholders,
                          Registry& classesRoot, bool forwards);
