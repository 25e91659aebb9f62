// The names that files and folders are stored under when a compound file
// cannot hold their own: too long, or the same as another name of their
// folder but for letter case.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class RenameReason { None, TooLong, CaseClash };

struct StoredName {
  std::u16string stored;
  RenameReason reason = RenameReason::None;
};

// The name each of one folder's `names` is stored under, in the order given.
// Every name must be storable but for its length (see PackNameProblem). Names
// are taken in the order the tool lists them, so the first of names that
// differ only in letter case keeps its own; the others, and every name
// longer than 31 units, get a short name made of the start of their own, a
// hash of it and their extension, so that the same folder is always stored
// under the same names and a stream keeps the type its extension tells.
std::vector<StoredName> AssignStoredNames(std::span<const std::u16string> names);

// Why a name was renamed, for the summary ("longer than 31 characters").
const char* RenameReasonText(RenameReason reason);

// Whether a compound file could hold `name` but for its length: it is longer
// than 31 units, and holds nothing else that a name may not.
bool IsOnlyTooLong(std::u16string_view name);
