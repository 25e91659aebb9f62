// The HTTP status that answers how a request through the handler ended.
#pragma once

#include <cstdint>

#include "tools/ambrel/fetch.h"

// 200 for a served document; for an error page, by what it says: 404 for a
// file, path (or sub-storage), stream or start file that is not there, 400 for a URL or inner
// path the grammar refuses, 401 for a missing password, 500 for a failure of
// the server's side (damaged package, read errors, exceptions, messages).
int HttpStatusFor(const FetchOutcome& fetched);

// True when the handler asked for a password and none (or a wrong one) was
// given: the server answers with its password form instead.
bool NeedsPassword(const FetchOutcome& fetched);
