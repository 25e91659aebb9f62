// The short answers every part of the server gives: notices and redirects
// to its own paths.
#pragma once

#include <string>
#include <string_view>

#include "tools/ambrel/serve/http.h"

inline constexpr const char* kHtml = "text/html; charset=utf-8";

// A request path may start with several slashes, which a browser would read
// as another host's name ("//evil.example/"): a path of this server's
// locations always starts with exactly one.
std::string OwnPath(std::string_view path);

// A redirect to a path of this origin.
void Redirect(HttpResponse& response, std::string_view path, int status = 303);

// A page that says `text` under `title`.
void Notice(HttpResponse& response, int status, std::string_view title, std::string_view text);
