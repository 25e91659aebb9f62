/*
 * Fills in redirect and notice responses, passing each redirect target through OwnPath first.
 */
#include "tools/ambrel/serve/replies.h"

#include <algorithm>

#include "tools/ambrel/serve/pages.h"

std::string OwnPath(std::string_view path) {
  std::string own = "/";
  // With nothing but slashes the search gives npos, which substr would throw on; the clamp makes
  // "//" become "/".
  own += path.substr(std::min(path.find_first_not_of('/'), path.size()));
  return own;
}

void Redirect(HttpResponse& response, std::string_view path, int status) {
  response.status = status;
  response.SetHeader("Location", OwnPath(path));
}

void Notice(HttpResponse& response, int status, std::string_view title, std::string_view text) {
  response.status = status;
  response.SetContent(HttpBody::Text(NoticePage(title, text)), kHtml);
}
