// What the index page of `ambrel serve` knows of each package it lists, kept
// by the file's version: a warm index then looks at nothing but each file's
// status. Whether a package asks a password is kept for everyone; a title is
// kept for everyone only when the package asks none, and otherwise only for
// the one session that read it after giving the password.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "codec/memory_account.h"
#include "tools/ambrel/serve/bounded_lru.h"
#include "tools/ambrel/serve/packages.h"

// The longest title the index shows, in bytes; a longer one is cut at a
// character and ends in an ellipsis.
inline constexpr std::size_t kIndexTitleBytes = 160;

// `title` cut to at most `maxBytes` at a UTF-8 character's start, with an
// ellipsis when anything was cut.
inline std::string BoundedTitle(std::string_view title, std::size_t maxBytes = kIndexTitleBytes) {
  if (title.size() <= maxBytes) return std::string(title);
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  std::size_t end = maxBytes - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
  return std::string(title.substr(0, end)) + std::string(kEllipsis);
}

struct KnownPackage {
  // False for a file that does not open as a package: the index names it
  // and its size only.
  bool opened = false;
  bool passwordRequired = false;
  // Whether the start page was read: a title not read yet is read on a
  // later load of the index.
  bool titleRead = false;
  std::optional<std::string> title;
};

class IndexTitles {
 public:
  explicit IndexTitles(std::size_t bound = 4096) : known_(bound) {}

  // What was kept under `key` for exactly this version of the file.
  std::optional<KnownPackage> Find(const std::string& key, const FileVersion& version) {
    const std::lock_guard lock(mutex_);
    const Stored* stored = known_.Find(key);
    if (stored == nullptr || stored->version != version) return std::nullopt;
    return stored->known;
  }
  void Put(const std::string& key, const FileVersion& version, KnownPackage known) {
    const std::lock_guard lock(mutex_);
    known_.Put(key, Stored{version, std::move(known)});
  }

 private:
  struct Stored {
    FileVersion version;
    KnownPackage known;
  };
  std::mutex mutex_;
  BoundedLru<std::string, Stored> known_;
};

// An account that takes at most `maxBytes` in all, each charge also through
// `inner` (the server's budget): a start page read for its title never holds
// more, whatever the package claims it decodes to.
class CappedMemory final : public MemoryAccount {
 public:
  CappedMemory(std::shared_ptr<MemoryAccount> inner, std::uint64_t maxBytes)
      : inner_(std::move(inner)), maxBytes_(maxBytes) {}

  bool TryCharge(std::uint64_t bytes) override {
    if (bytes > maxBytes_ - held_ || !inner_->TryCharge(bytes)) {
      refused_ = true;
      return false;
    }
    held_ += bytes;
    return true;
  }
  void Release(std::uint64_t bytes) noexcept override {
    held_ -= bytes;
    inner_->Release(bytes);
  }
  // Whether a charge was refused: the body then ends where it was cut.
  bool Refused() const { return refused_; }

 private:
  const std::shared_ptr<MemoryAccount> inner_;
  const std::uint64_t maxBytes_;
  // Released from whichever thread lets the body go.
  std::atomic<std::uint64_t> held_ = 0;
  bool refused_ = false;
};
