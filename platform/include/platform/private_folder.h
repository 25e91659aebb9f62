// A folder for its owner's eyes only, for what the tool keeps between runs
// (search indexes, the server's secret). Native builds only.
#pragma once

#include <filesystem>
#include <string>

#include "platform/unique.h"

namespace platform {

// Makes `folder` and its missing parents (as the XDG rules ask, for their
// owner alone), or checks the folder there, through the descriptor that
// opened it without following a link, so that what is checked is what later
// calls use. Refused, with `problem` saying why for the user, when another
// user owns it, others can write to it, or it is a link or not a folder; a
// folder of the user's that others may only look into is closed to them.
UniqueFd OpenPrivateFolder(const std::filesystem::path& folder, std::string& problem);

}  // namespace platform
