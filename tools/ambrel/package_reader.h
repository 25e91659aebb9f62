// Reading a package as the tool does it: opened read-only under the package's
// named lock (the one the handler takes, so a handler in another process
// waits rather than meeting a share violation), its settings loaded as the
// handler loads them, its elements listed and its streams decoded the way
// the handler serves them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/content_stream.h"
#include "package/settings.h"
#include "platform/storage.h"
#include "platform/unique.h"
#include "tools/ambrel/files.h"

class PackageLock;

class PackageReader {
 public:
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;
  ~PackageReader();

  // Null, with `error` saying why, when the file cannot be opened as a
  // compound file.
  static std::unique_ptr<PackageReader> Open(const fs::path& path, std::string& error);
#ifndef _WIN32
  // A package already opened (a regular file, for reading), shared with
  // other readers of it and without the package's named lock: how a server
  // that holds its files open reads one.
  static std::unique_ptr<PackageReader> OpenShared(platform::UniqueFd file, std::string& error);
  // The descriptor the package was read from: invalid when it was opened by
  // name alone.
  int Descriptor() const { return file_.Get(); }
#endif

  platform::Storage& Root() { return *root_; }
  // The settings as the handler would load them; when the package has no
  // readable "_settings" stream, every field keeps its default and
  // `SettingsProblem` says what is wrong (the handler refuses such a package).
  const PackageSettings& Settings() const { return settings_; }
  const std::string& SettingsProblem() const { return settingsProblem_; }
  // The version text read as a decimal number, as the handler reads it.
  double Version() const { return version_; }
  bool HasHeader() const { return version_ >= kFirstVersionWithHeader; }

 private:
  PackageReader() = default;
  // Reads the settings of the opened root.
  void LoadRootSettings();

  std::unique_ptr<PackageLock> lock_;  // released after the storage
#ifndef _WIN32
  platform::UniqueFd file_;
#endif
  std::unique_ptr<platform::Storage> root_;
  PackageSettings settings_;
  std::string settingsProblem_;
  double version_ = 0.0;
};

// The elements of a storage in the order the tool shows them (see
// ElementNameLess).
HRESULT SortedElements(platform::Storage& storage, std::vector<platform::StorageElement>& elements);

// The stored bytes of stream `name` of `storage`.
HRESULT ReadStoredStream(platform::Storage& storage, const std::u16string& name,
                         std::vector<std::uint8_t>& stored);

struct DecodedStream {
  bool hasHeader = false;  // false below version 1.4: both steps apply
  bool scrambled = true;
  bool compressed = true;
  // kCutShort: the stream is damaged and `plain` is what decodes of it.
  DecodeStatus status = DecodeStatus::kComplete;
  std::vector<std::uint8_t> plain;
};

// Decodes a content stream's stored bytes as the handler does (see
// DecodeContentStream). A stream cut short decodes as far as it goes, as the
// handler serves it, and `status` says so. False, with `plain` empty, when
// the plain bytes could not all be held.
bool DecodeStoredStream(double version, std::span<const std::uint8_t> stored,
                        DecodedStream& decoded);

// A storage result as a short English phrase ("no such file", "not a
// compound file", "access denied", ...).
std::string StorageErrorText(HRESULT hr);
