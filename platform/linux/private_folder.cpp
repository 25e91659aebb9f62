#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;

namespace platform {

namespace {

constexpr mode_t kPrivateFolder = S_IRWXU;

std::string ErrnoText() { return std::strerror(errno); }

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The parents that are missing are made for their owner alone (as far as the
// umask lets mkdir); those there are left as they are.
bool MakeMissingParents(const fs::path& folder, std::string& problem) {
  fs::path prefix;
  for (const fs::path& name : folder.parent_path()) {
    prefix /= name;
    if (mkdir(prefix.c_str(), kPrivateFolder) != 0 && errno != EEXIST) {
      problem = "cannot make '" + prefix.string() + "': " + ErrnoText();
      return false;
    }
  }
  return true;
}

// Why the open folder is not its owner's alone; empty once it is. Anyone
// else who owns it or can write to it could read what it holds or plant
// something; one of the user's that others may only read (an older version's,
// or narrowed by the umask when it was made) is made exactly the user's.
std::string ProblemOfOpenFolder(int folder) {
  struct stat status;
  if (fstat(folder, &status) != 0) return "cannot look at it: " + ErrnoText();
  if (status.st_uid != geteuid())
    return "it belongs to another user (uid " + std::to_string(status.st_uid) + ")";
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "other users can write to it (mode " + OctalMode(status.st_mode) + ")";
  if ((status.st_mode & 07777) != kPrivateFolder && fchmod(folder, kPrivateFolder) != 0)
    return "cannot close it to other users: " + ErrnoText();
  return {};
}

}  // namespace

UniqueFd OpenPrivateFolder(const fs::path& folder, std::string& problem) {
  problem.clear();
  if (!MakeMissingParents(folder, problem)) return UniqueFd{};
  if (mkdir(folder.c_str(), kPrivateFolder) != 0 && errno != EEXIST) {
    problem = "cannot make it: " + ErrnoText();
    return UniqueFd{};
  }
  UniqueFd opened{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (opened) {
    problem = ProblemOfOpenFolder(opened.Get());
    if (!problem.empty()) opened.Reset();
    return opened;
  }
  if (errno != ENOTDIR && errno != ELOOP) {
    problem = "cannot open it: " + ErrnoText();
    return opened;
  }
  // Which of the two the open refused, said for the user only.
  struct stat status;
  problem = lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode) ? "it is a symbolic link"
                                                                           : "it is not a folder";
  return opened;
}

}  // namespace platform
