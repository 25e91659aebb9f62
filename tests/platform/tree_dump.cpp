/*
 * Turns the element tree of one compound file into sorted text lines, once through the storage
 * layer and once through libgsf. Both walks go down from the root, build paths with the same name
 * helpers and hash stream bytes in chunks, so equal trees give equal text. The storage layer runs
 * in the calling process. libgsf runs in a forked child that sends its text back through a pipe,
 * and the parent derives the outcome from the pipe, the deadline and the exit status.
 */
#include "tests/platform/tree_dump.h"

#include <gsf/gsf.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "platform/storage.h"
#include "tests/support/fnv_hash.h"

namespace {

// Structured storage expects elements inside a storage to be opened with exclusive sharing; the
// root is opened the same way.
constexpr DWORD kReadAlone = STGM_READ | STGM_SHARE_EXCLUSIVE;
// Below our reader's nesting limit, so that both readers see the same
// depths of the files compared.
constexpr int kMaxDepth = 200;
constexpr std::size_t kChunk = 64 * 1024;

std::string NameText(std::u16string_view name) {
  std::string text;
  for (const char16_t unit : name) {
    if (unit > 0x20 && unit < 0x7F && unit != u'/' && unit != u'\\') {
      text += static_cast<char>(unit);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(unit));
      text += escaped;
    }
  }
  return text;
}

// Names that match in any letter case stand for one element: a lookup by
// name finds only one of them, so the others are left out of both dumps.
std::u16string FoldedName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& unit : folded)
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - 0x20);
  return folded;
}

// The longest tail is 46 characters, with a 20-digit size and a 16-digit hash, so 64 bytes hold
// it.
std::string StreamLine(const std::string& path, std::uint64_t size, const FnvHash& hash) {
  char text[64];
  std::snprintf(text, sizeof text, " stream %llu %016llx\n", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(hash.Value()));
  return path + text;
}

std::string Sorted(std::vector<std::string> lines) {
  // The readers may list elements in different orders; sorting takes that difference out. Each
  // line already ends in a newline.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// --- ours

void WalkOurs(platform::Storage& storage, const std::string& prefix, int depth,
              std::vector<std::string>& lines) {
  std::vector<platform::StorageElement> elements;
  if (FAILED(storage.Enumerate(elements))) {
    // Failures become lines ending in " error", the ending TreeDump::HasErrors looks for, and the
    // walk goes on with what it can still reach.
    lines.push_back(prefix + "/ list error\n");
    return;
  }
  // One set per storage: equal names clash only among siblings.
  std::set<std::u16string> seen;
  for (const platform::StorageElement& element : elements) {
    if (!seen.insert(FoldedName(element.name)).second) continue;
    const std::string path = prefix + "/" + NameText(element.name);
    if (element.isStorage) {
      std::unique_ptr<platform::Storage> child;
      if (FAILED(storage.OpenStorage(element.name.c_str(), kReadAlone, child))) {
        lines.push_back(path + " storage error\n");
        continue;
      }
      lines.push_back(path + " storage\n");
      // The root is walked at depth 0. A storage found at depth 200 still gets its line, but its
      // contents are not listed.
      if (depth < kMaxDepth) WalkOurs(*child, path, depth + 1, lines);
      continue;
    }
    std::unique_ptr<platform::StorageStream> stream;
    if (FAILED(storage.OpenStream(element.name.c_str(), kReadAlone, stream))) {
      lines.push_back(path + " stream error\n");
      continue;
    }
    std::vector<std::uint8_t> chunk(kChunk);
    FnvHash hash;
    std::uint64_t size = 0;
    for (;;) {
      ULONG delivered = 0;
      if (FAILED(stream->Read(chunk.data(), kChunk, &delivered))) {
        // The largest value marks a failed read, so a stream that breaks off midway gives an error
        // line and not a partial size and hash.
        size = ~std::uint64_t{0};
        break;
      }
      hash.Add(chunk.data(), delivered);
      size += delivered;
      // A short read ends the stream. One of exactly 65536 bytes takes a second read, which
      // delivers 0.
      if (delivered < kChunk) break;
    }
    lines.push_back(size == ~std::uint64_t{0} ? path + " stream error\n"
                                              : StreamLine(path, size, hash));
  }
}

// --- libgsf's

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

std::u16string Utf16Of(const char* utf8) {
  if (utf8 == nullptr) return u"\uFFFF(none)";
  glong written = 0;
  gunichar2* text = g_utf8_to_utf16(utf8, -1, nullptr, &written, nullptr);
  if (text == nullptr) return u"\uFFFF(bad)";
  std::u16string name(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(written));
  g_free(text);
  return name;
}

void WalkGsf(GsfInfile* storage, const std::string& prefix, int depth,
             std::vector<std::string>& lines) {
  std::set<std::u16string> seen;
  const int count = gsf_infile_num_children(storage);
  for (int i = 0; i < count; ++i) {
    const std::u16string name = Utf16Of(gsf_infile_name_by_index(storage, i));
    if (!seen.insert(FoldedName(name)).second) continue;
    const std::string path = prefix + "/" + NameText(name);
    GObjectPtr<GsfInput> child(gsf_infile_child_by_index(storage, i));
    if (!child) {
      lines.push_back(path + " error\n");
      continue;
    }
    // libgsf can present a stream as an infile too; a negative child count tells it from a
    // storage, even an empty one.
    if (GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0) {
      lines.push_back(path + " storage\n");
      if (depth < kMaxDepth) WalkGsf(GSF_INFILE(child.get()), path, depth + 1, lines);
      continue;
    }
    std::vector<std::uint8_t> chunk(kChunk);
    FnvHash hash;
    std::uint64_t size = 0;
    bool failed = false;
    for (gsf_off_t left = gsf_input_size(child.get()); left > 0 && !failed;) {
      // Asks for no more than what is left, since gsf_input_read gives null when it can't deliver
      // the full amount: 65546 bytes are read as 65536 and then 10.
      const auto wanted = static_cast<std::size_t>(std::min<gsf_off_t>(left, kChunk));
      failed = gsf_input_read(child.get(), wanted, chunk.data()) == nullptr;
      if (!failed) hash.Add(chunk.data(), wanted);
      size += wanted;
      left -= static_cast<gsf_off_t>(wanted);
    }
    lines.push_back(failed ? path + " stream error\n" : StreamLine(path, size, hash));
  }
}

std::string GsfDumpText(const std::filesystem::path& file, bool& opened) {
  // Handlers are set for the whole process, here the forked child, so the caller's logging is
  // unchanged.
  const auto discard = [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {};
  for (const char* domain : {static_cast<const char*>(nullptr), "libgsf", "libgsf:msole"})
    g_log_set_handler(domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK), discard, nullptr);
  GObjectPtr<GsfInput> input(gsf_input_stdio_new(file.c_str(), nullptr));
  GObjectPtr<GsfInfile> root(input ? gsf_infile_msole_new(input.get(), nullptr) : nullptr);
  opened = root != nullptr;
  if (!root) return {};
  std::vector<std::string> lines;
  WalkGsf(root.get(), "", 0, lines);
  return Sorted(std::move(lines));
}

}  // namespace

TreeDump DumpWithOurReader(const std::filesystem::path& file) {
  TreeDump dump;
  std::unique_ptr<platform::Storage> root;
  if (FAILED(platform::OpenStorageFile(file.u16string().c_str(), kReadAlone, root))) {
    dump.outcome = TreeDump::Outcome::kRefused;
    return dump;
  }
  std::vector<std::string> lines;
  WalkOurs(*root, "", 0, lines);
  dump.text = Sorted(std::move(lines));
  return dump;
}

TreeDump DumpWithLibgsf(const std::filesystem::path& file) {
  TreeDump dump;
  int channel[2];
  if (pipe(channel) != 0) {
    dump.outcome = TreeDump::Outcome::kCrashed;
    return dump;
  }
  // Pending stdio output would otherwise be copied into the child and could appear twice.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    bool opened = false;
    // The leading '+' tells an opened file with no elements, sent as "+", from a refused one, for
    // which nothing is sent.
    const std::string text = "+" + GsfDumpText(file, opened);
    for (std::size_t at = opened ? 0 : 1; at < text.size();) {
      const ssize_t wrote = write(channel[1], text.data() + at, text.size() - at);
      if (wrote <= 0) _exit(3);
      at += static_cast<std::size_t>(wrote);
    }
    _exit(0);
  }
  // While the parent holds a write end, read would never report the end of the data.
  close(channel[1]);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool timedOut = false;
  for (;;) {
    // The time left is worked out anew each round, so 60 seconds cover the whole transfer. It must
    // be positive, because poll waits forever on a negative timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready = {channel[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
      timedOut = true;
      break;
    }
    char buffer[65536];
    const ssize_t got = read(channel[0], buffer, sizeof buffer);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  if (timedOut) kill(child, SIGKILL);
  int status = 0;
  // Reaps the child in every case; after SIGKILL this wait is short.
  waitpid(child, &status, 0);
  // The timeout is tested first, because a killed child would also look crashed.
  if (timedOut) {
    dump.outcome = TreeDump::Outcome::kTimedOut;
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dump.outcome = TreeDump::Outcome::kCrashed;
  } else if (received.empty()) {
    dump.outcome = TreeDump::Outcome::kRefused;
  } else {
    dump.text = received.substr(1);
  }
  return dump;
}

const char* OutcomeName(TreeDump::Outcome outcome) {
  switch (outcome) {
    case TreeDump::Outcome::kRead:
      return "read";
    case TreeDump::Outcome::kRefused:
      return "refused";
    case TreeDump::Outcome::kCrashed:
      return "crashed";
    case TreeDump::Outcome::kTimedOut:
      return "timed out";
  }
  return "?";
}
