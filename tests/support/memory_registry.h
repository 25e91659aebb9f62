// A registry held in memory, for running the registration script without the
// system's: every key by its path, with its values by name ("" for the
// default value), and a log of every change in the order it was asked for.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "registry/registry.h"

class MemoryRegistry : public Registry {
 public:
  using Values = std::map<std::string, std::string>;
  using Tree = std::map<std::string, Values>;

  Tree keys;
  // Keys that cannot be created, and values ("PATH:NAME") that cannot be set.
  std::set<std::string> uncreatable;
  std::set<std::string> unsettable;
  // "open PATH", "set PATH:NAME=DATA", "unset PATH:NAME", "delete PATH",
  // "delete tree PATH"; a refused change is logged too.
  std::vector<std::string> log;

  HRESULT OpenOrCreateKey(const std::string& path) override {
    log.push_back("open " + path);
    if (keys.count(path) != 0) return S_OK;
    if (uncreatable.count(path) != 0) return E_ACCESSDENIED;
    // As the system's registry does, the keys above are made with it.
    for (std::size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
      keys[path.substr(0, at)];
    }
    keys[path];
    return S_OK;
  }
  HRESULT SetValue(const std::string& path, const std::string& name,
                   const std::string& data) override {
    log.push_back("set " + path + ":" + name + "=" + data);
    if (keys.count(path) == 0) return E_FAIL;
    if (unsettable.count(path + ":" + name) != 0) return E_ACCESSDENIED;
    keys[path][name] = data;
    return S_OK;
  }
  HRESULT DeleteValue(const std::string& path, const std::string& name) override {
    log.push_back("unset " + path + ":" + name);
    if (keys.count(path) == 0 || keys[path].erase(name) == 0) return E_FAIL;
    return S_OK;
  }
  bool KeyExists(const std::string& path) override { return keys.count(path) != 0; }
  bool HasSubkeys(const std::string& path) override {
    const std::string prefix = path + "\\";
    auto next = keys.lower_bound(prefix);
    return next != keys.end() && next->first.rfind(prefix, 0) == 0;
  }
  HRESULT DeleteKey(const std::string& path) override {
    log.push_back("delete " + path);
    if (keys.count(path) == 0 || HasSubkeys(path)) return E_FAIL;
    keys.erase(path);
    return S_OK;
  }
  HRESULT DeleteTree(const std::string& path) override {
    log.push_back("delete tree " + path);
    if (keys.count(path) == 0) return E_FAIL;
    std::erase_if(keys, [&](const auto& entry) {
      return entry.first == path || entry.first.rfind(path + "\\", 0) == 0;
    });
    return S_OK;
  }

  // The changes logged since the last call, which start a fresh log.
  std::vector<std::string> TakeLog() { return std::exchange(log, {}); }
};
