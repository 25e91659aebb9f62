#include "registry/registry_script.h"

#include <cctype>
#include <new>
#include <optional>

namespace {

// The system's registry holds keys at most 512 levels deep; the root's block
// adds one.
constexpr int kMaxKeyDepth = 513;

class ScriptParser {
 public:
  ScriptParser(std::string_view text, const ScriptPlaceholders& placeholders)
      : text(text), placeholders(placeholders) {}

  ParsedScript Parse() {
    ParsedScript script;
    script.malformed = !ParseScript(script.keys);
    return script;
  }

 private:
  enum class TokenKind { Word, String, Equals, Open, Close, End, Bad };
  struct Token {
    TokenKind kind;
    std::string text;
  };

  bool ParseScript(std::vector<ScriptKey>& keys) {
    Token root = Next();
    if (root.kind != TokenKind::Word || root.text != "HKCR") return false;
    if (Next().kind != TokenKind::Open) return false;
    if (!ParseEntries(keys, nullptr)) return false;
    return Next().kind == TokenKind::End;
  }

  // Reads entries up to and including the closing brace of their block.
  // Values belong to a key, so the root's block (no owner) holds none.
  bool ParseEntries(std::vector<ScriptKey>& keys, ScriptKey* owner) {
    // Each block is read by a call of its own, so the depth bounds the stack.
    if (++depth > kMaxKeyDepth) return false;
    for (;;) {
      Token token = Next();
      if (token.kind == TokenKind::Close) {
        --depth;
        return true;
      }
      if (token.kind == TokenKind::Word && token.text == "value") {
        if (owner == nullptr || !ParseValue(*owner)) return false;
        continue;
      }
      if (!ParseKey(token, keys)) return false;
    }
  }

  bool ParseValue(ScriptKey& owner) {
    Token name = Next();
    if (name.kind != TokenKind::String || Next().kind != TokenKind::Equals) return false;
    Token data = Next();
    if (data.kind != TokenKind::String) return false;
    owner.values.push_back({std::move(name.text), std::move(data.text)});
    return true;
  }

  bool ParseKey(Token token, std::vector<ScriptKey>& keys) {
    ScriptKey key;
    if (token.kind == TokenKind::Word) {
      if (token.text == "keep") {
        key.neverRemove = true;
      } else if (token.text == "replace") {
        key.replaceWhenWritten = true;
      } else {
        return false;
      }
      token = Next();
    }
    if (token.kind != TokenKind::String || token.text.empty()) return false;
    key.name = std::move(token.text);
    keys.push_back(std::move(key));
    // The block below only adds to this key's own lists, so the reference
    // stays valid while it is read.
    ScriptKey& added = keys.back();

    Token after = Peek();
    if (after.kind == TokenKind::Equals) {
      Next();
      Token data = Next();
      if (data.kind != TokenKind::String) return false;
      added.hasDefault = true;
      added.defaultData = std::move(data.text);
      after = Peek();
    }
    if (after.kind == TokenKind::Open) {
      Next();
      return ParseEntries(added.subkeys, &added);
    }
    return true;
  }

  Token Peek() {
    std::size_t saved = position;
    Token token = Next();
    position = saved;
    return token;
  }

  Token Next() {
    SkipSpaceAndComments();
    if (position >= text.size()) return {TokenKind::End, {}};
    char c = text[position];
    switch (c) {
      case '=':
        ++position;
        return {TokenKind::Equals, {}};
      case '{':
        ++position;
        return {TokenKind::Open, {}};
      case '}':
        ++position;
        return {TokenKind::Close, {}};
      case '\'':
        return ReadString();
      default:
        break;
    }
    if (!IsWordChar(c)) return {TokenKind::Bad, {}};
    std::size_t start = position;
    while (position < text.size() && IsWordChar(text[position])) ++position;
    return {TokenKind::Word, std::string(text.substr(start, position - start))};
  }

  Token ReadString() {
    std::string value;
    ++position;
    for (;;) {
      if (position >= text.size()) return {TokenKind::Bad, {}};
      char c = text[position++];
      if (c == '\'') {
        if (position < text.size() && text[position] == '\'') {
          value += '\'';
          ++position;
          continue;
        }
        return {TokenKind::String, Substitute(value)};
      }
      value += c;
    }
  }

  std::string Substitute(const std::string& value) const {
    std::string result;
    std::size_t at = 0;
    while (at < value.size()) {
      std::size_t open = value.find('%', at);
      if (open == std::string::npos) break;
      std::size_t close = value.find('%', open + 1);
      if (close == std::string::npos) break;
      std::optional<std::string> replacement = Lookup(value.substr(open + 1, close - open - 1));
      if (!replacement) {
        // Not a placeholder: keep the '%' and look again from the next one.
        result.append(value, at, close - at);
        at = close;
        continue;
      }
      result.append(value, at, open - at);
      result += *replacement;
      at = close + 1;
    }
    result.append(value, at, std::string::npos);
    return result;
  }

  std::optional<std::string> Lookup(const std::string& name) const {
    for (const auto& [placeholder, replacement] : placeholders) {
      if (placeholder == name) return replacement;
    }
    return std::nullopt;
  }

  void SkipSpaceAndComments() {
    while (position < text.size()) {
      char c = text[position];
      if (c == '#') {
        while (position < text.size() && text[position] != '\n') ++position;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++position;
      } else {
        return;
      }
    }
  }

  static bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

  std::string_view text;
  const ScriptPlaceholders& placeholders;
  std::size_t position = 0;
  // Blocks open around the current token; the root's block is the first.
  int depth = 0;
};

std::string SubkeyPath(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + '\\' + name;
}

HRESULT WriteKey(Registry& registry, const std::string& parent, const ScriptKey& key) {
  std::string path = SubkeyPath(parent, key.name);
  // The key is rebuilt from scratch, so nothing left by an earlier
  // registration survives below it; a key that is not there is no failure.
  if (key.replaceWhenWritten) registry.DeleteTree(path);
  HRESULT hr = registry.OpenOrCreateKey(path);
  if (FAILED(hr)) return hr;
  // Values are best-effort: a value that cannot be set leaves the key usable.
  if (key.hasDefault) registry.SetValue(path, {}, key.defaultData);
  for (const ScriptValue& value : key.values) registry.SetValue(path, value.name, value.data);
  for (const ScriptKey& subkey : key.subkeys) {
    hr = WriteKey(registry, path, subkey);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

void RemoveKey(Registry& registry, const std::string& parent, const ScriptKey& key) {
  std::string path = SubkeyPath(parent, key.name);
  if (!registry.KeyExists(path)) return;
  for (const ScriptKey& subkey : key.subkeys) RemoveKey(registry, path, subkey);
  for (const ScriptValue& value : key.values) registry.DeleteValue(path, value.name);
  // A key that still holds somebody else's subkeys stays, and with it every
  // key above it.
  if (key.neverRemove || registry.HasSubkeys(path)) return;
  registry.DeleteKey(path);
}

void RemoveKeys(Registry& registry, const std::vector<ScriptKey>& keys) {
  for (const ScriptKey& key : keys) RemoveKey(registry, {}, key);
}

HRESULT WriteKeys(Registry& registry, const std::vector<ScriptKey>& keys) {
  for (const ScriptKey& key : keys) {
    if (FAILED(WriteKey(registry, {}, key))) return DISP_E_EXCEPTION;
  }
  return S_OK;
}

}  // namespace

ParsedScript ParseRegistryScript(std::string_view text, const ScriptPlaceholders& placeholders) {
  return ScriptParser(text, placeholders).Parse();
}

HRESULT RunRegistryScript(std::string_view text, const ScriptPlaceholders& placeholders,
                          Registry& classesRoot, bool forwards) {
  try {
    ParsedScript script = ParseRegistryScript(text, placeholders);
    HRESULT hr = script.malformed ? DISP_E_EXCEPTION : S_OK;
    if (forwards && SUCCEEDED(hr)) hr = WriteKeys(classesRoot, script.keys);
    // A failed registration takes back what the script names, whether this
    // run wrote it or not, so that no half-registered class stays behind.
    if (!forwards || FAILED(hr)) RemoveKeys(classesRoot, script.keys);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}
