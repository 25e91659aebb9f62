// Files and folders named by std::filesystem paths, for the tool: paths as
// UTF-8 text, the names this system's files may not have, reading a whole
// file, and a folder that everything beneath it is written through without
// following links.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace platform {

namespace fs = std::filesystem;

// Whether this system names files by bytes, which are taken as UTF-8 (native
// builds), rather than by UTF-16 units (Windows).
bool FileNamesAreBytes();

// The path that UTF-8 text names.
fs::path PathOfUtf8(std::string_view text);
// A path as UTF-8, in its native form and in its generic one ('/').
std::string Utf8OfPath(const fs::path& path);
std::string GenericUtf8OfPath(const fs::path& path);
// A path's text in UTF-16.
std::u16string Utf16OfPath(const fs::path& path);
// The path of one name given in UTF-16.
fs::path PathOfUtf16(std::u16string_view name);
// The UTF-16 name of a directory entry's file name; false when the name
// cannot be given in UTF-16 (natively: it is not UTF-8).
bool Utf16OfFileName(const fs::path& fileName, std::u16string& name);

// Why this system cannot have a file or folder named `name`, or empty when it
// can. Natively every name the caller has not refused already can be; on
// Windows not those holding ':' '*' '?' '"' '<' '>' '|', ending in a dot or
// a space, or naming a device (CON, PRN, AUX, NUL, COM1-9, LPT1-9, alone or
// before an extension).
std::string FileNameProblem(std::u16string_view name);

// Which file of the file system a name led to, and which version of it:
// the device and the inode name the file, its size and modification time
// tell its versions apart. Natively all four come from one stat of the file;
// on Windows, where files are not checked so, they are zero.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;

  // The same version of the same file.
  bool operator==(const FileIdentity&) const = default;
  // The same file, in whatever version.
  bool SameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

#ifndef _WIN32
// The identity that a stat, lstat or fstat of the file gave.
FileIdentity IdentityOfStatus(const struct stat& status);
// The identity of the regular file open as `descriptor`: what was opened,
// whatever has since taken its path. Nothing when it is not a regular file
// or cannot be looked at.
std::optional<FileIdentity> IdentityOfOpenFile(int descriptor);
#endif

// The identity of what `path` names itself, a link not followed; nothing
// when it cannot be looked at.
std::optional<FileIdentity> IdentityOf(const fs::path& path);

// Reads a whole regular file; on failure `error` tells why. Natively the file
// is opened without following a link in its last name, and what opened must
// be a regular file and, when `expected` is given, that very file: so a name
// swapped for a link, a FIFO or another file after it was looked at is never
// read.
bool ReadWholeFile(const fs::path& path, std::vector<std::uint8_t>& bytes, std::string& error,
                   const std::optional<FileIdentity>& expected = std::nullopt);

// Takes the next piece of a file being read; false ends the read.
using FilePieces = std::function<bool(std::span<const std::uint8_t>)>;

// Reads a file as ReadWholeFile does, with the same checks, handing it to
// `consume` at most `pieceBytes` at a time, so that it is never held whole.
// False, with `error` saying why, when it cannot be read or changed while it
// was; `error` is empty when `consume` ended the read.
bool ReadFileInPieces(const fs::path& path, std::size_t pieceBytes, const FilePieces& consume,
                      std::string& error,
                      const std::optional<FileIdentity>& expected = std::nullopt);

// A folder that files and folders are read and made beneath, named by paths
// relative to it. Natively it is held open by a descriptor and every path
// below it is walked one name at a time (openat with O_NOFOLLOW) from there,
// and made with mkdirat and openat: a folder swapped for a symbolic link on
// the way can never redirect a write outside, and nothing is written through
// a link. A path of one name is used from the held folder with no walk.
class FolderBeneath {
 public:
  // `root` must be a folder (a link to one is followed: it is the caller's
  // own choice); on failure `error` tells why.
  static std::unique_ptr<FolderBeneath> Open(const fs::path& root, std::string& error);
  ~FolderBeneath();
  FolderBeneath(const FolderBeneath&) = delete;
  FolderBeneath& operator=(const FolderBeneath&) = delete;

  bool MakeFolder(const fs::path& relative, std::string& error);
  // Creates the file with `bytes` in it; fails when anything (a link
  // included) is already there.
  bool WriteNewFile(const fs::path& relative, std::span<const std::uint8_t> bytes,
                    std::string& error);
  // Appends bytes to a file being made; false when they could not all be
  // written.
  using FileAppend = std::function<bool(std::span<const std::uint8_t>)>;
  // Creates the file as above and fills it with what `produce` appends, so
  // that a file need not be held whole to be written. Fails, with nothing of
  // the file left, when a write fails (`error` says why) or when `produce`
  // returns false (`error` is then left empty).
  bool WriteNewFile(const fs::path& relative, const std::function<bool(const FileAppend&)>& produce,
                    std::string& error);
  // Creates a file as above under the first of the names that `nextName`
  // gives (relative paths) that nothing holds yet, and says which in `made`:
  // a name taken meanwhile by another is passed by, not reported. Fails when
  // a few hundred names in a row are all taken.
  bool WriteNewFileUnderFreeName(const std::function<fs::path()>& nextName,
                                 const std::function<bool(const FileAppend&)>& produce,
                                 fs::path& made, std::string& error);
  // Moves a file; with `replace`, what is at `to` is replaced (a link there is
  // replaced, not followed); without it, the move fails when something is
  // there.
  bool MoveInto(const fs::path& from, const fs::path& to, bool replace, std::string& error);
  // Removes a file, or a folder when it is empty; what is not there is no
  // failure.
  void Remove(const fs::path& relative);
  // Reads a file as ReadWholeFile does, every folder on the way walked
  // without following a link.
  bool ReadFile(const fs::path& relative, std::vector<std::uint8_t>& bytes, std::string& error,
                const std::optional<FileIdentity>& expected = std::nullopt);
  // Reads a file as ReadFileInPieces does, every folder on the way walked
  // without following a link.
  bool ReadFileInPieces(const fs::path& relative, std::size_t pieceBytes, const FilePieces& consume,
                        std::string& error,
                        const std::optional<FileIdentity>& expected = std::nullopt);
  // Whether anything (a link included) is at `relative`.
  bool Exists(const fs::path& relative);
  // The folder `relative` names beneath this one, walked as every path is,
  // and held open: a name alone given to what it returns costs no walk, so
  // the files of one folder are each made with a single open. May be used
  // from several threads at once, as this one may; on failure `error` tells
  // why.
  std::unique_ptr<FolderBeneath> OpenFolder(const fs::path& relative, std::string& error);

 private:
  FolderBeneath();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform
