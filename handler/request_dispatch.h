// The request dispatch: what stands on its own of it. The URL grammar is in
// handler/request_url.h.
#pragma once

#include "handler/request_url.h"

// True when a directory search for `path` (UTF-8, '/' between names) finds an
// entry.
bool FileExists(const char* path);
