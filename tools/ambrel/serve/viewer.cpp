/*
 * Replaces a document's answer with a small page that shows the document in a frame under a bar.
 * ShowInViewer makes one nonce and hands it to both ViewerPage and ViewerPolicy; the two must
 * agree, or the browser refuses the page's script and style. The frame asks for the same address
 * with a marker added, which HasFrameMarker finds and WithoutFrameMarker takes out again. The
 * page's script also removes the marker from the address that the window shows.
 */
#include "tools/ambrel/serve/viewer.h"

#include <string>
#include <utility>

#include "tools/ambrel/percent.h"
#include "tools/ambrel/serve/pages.h"
#include "tools/ambrel/serve/query.h"
#include "tools/ambrel/serve/replies.h"
#include "tools/ambrel/serve/server_key.h"

namespace {

// The key here must stay equal to kFrameKey, and the script's pattern spells out the same text, so
// all three change together.
constexpr std::string_view kFrameMarker = "ambrel-frame=1";
// Bytes of the nonce that admits the viewer's own script and style.
constexpr std::size_t kNonceBytes = 16;

// The body is a column in which the frame takes all the height that the bar leaves. The ids are
// those ViewerPage writes.
constexpr std::string_view kViewerStyle =
    "html,body{margin:0;height:100%}"
    "body{display:flex;flex-direction:column;font-family:sans-serif}"
    "#ambrel-bar{display:flex;align-items:center;gap:1em;padding:.3em .8em;font-size:14px;"
    "background:#eef0f4;border-bottom:1px solid #9aa3b0}"
    "#ambrel-title{flex:1;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;"
    "font-weight:bold}"
    "#ambrel-search{margin:0}"
    "#ambrel-document{flex:1;border:0;width:100%}";

// Reads the framed page's title and address on each load, and sends links
// that leave the package (another package's pages, the index) to the whole
// window: their origins would refuse to show inside this one. Every value
// comes from the page's attributes, never from the script's text.
constexpr std::string_view kViewerScript =
    "(function(){var frame=document.getElementById('ambrel-document'),"
    "title=document.getElementById('ambrel-title'),"
    "inside=frame.getAttribute('data-package'),fallback=document.title;"
    "function leaves(a){var path;try{path=decodeURIComponent(a.pathname);}catch(e){return true;}"
    "return a.origin!==location.origin||path.indexOf(inside)!==0;}"
    "frame.addEventListener('load',function(){var w=frame.contentWindow,l,d;"
    "try{l=w.location;d=w.document;}catch(e){return;}"
    "if(l.origin!==location.origin)return;"
    "history.replaceState(null,'',l.pathname+l.search.replace(/[?&]ambrel-frame=1$/,'')+l.hash);"
    "title.textContent=d.title;document.title=d.title||fallback;"
    "d.addEventListener('click',function(e){"
    "var a=e.target&&e.target.closest?e.target.closest('a[href]'):null;"
    "if(a&&typeof a.pathname==='string'&&leaves(a))a.target='_top';},true);});})();";

// The marker goes last because the script strips it only at the end of the query: "/p/a?x=1" is
// framed as "/p/a?x=1&ambrel-frame=1" and shown as "/p/a?x=1" again.
std::string FramedTarget(const std::string& ownTarget) {
  return ownTarget + (ownTarget.find('?') == std::string::npos ? "?" : "&") +
         std::string(kFrameMarker);
}

}  // namespace

// A missing header gives false, so a client without fetch metadata gets the document itself.
bool IsTopLevelPageLoad(const HttpRequest& request) {
  const std::string* destination = request.Header("Sec-Fetch-Dest");
  const std::string* mode = request.Header("Sec-Fetch-Mode");
  return request.method == "GET" && destination != nullptr && *destination == "document" &&
         mode != nullptr && *mode == "navigate";
}

bool HasFrameMarker(std::string_view query) { return HasQueryKey(query, kFrameKey); }

HttpRequest WithoutFrameMarker(const HttpRequest& request) {
  HttpRequest plain = request;
  plain.query = QueryWithout(request.query, {kFrameKey});
  // The target is rebuilt from the query just made, so that the two fields cannot disagree.
  plain.target = WithQuery(std::string(WithoutQuery(request.target)), plain.query);
  return plain;
}

// Whatever is not named here falls under default-src and is denied. Both arguments go in
// unescaped, so neither may hold a quote, a space or a semicolon.
std::string ViewerPolicy(std::string_view indexOrigin, std::string_view nonce) {
  const std::string admitted = "'nonce-" + std::string(nonce) + "'";
  return "default-src 'none'; script-src " + admitted + "; style-src " + admitted +
         "; frame-src 'self'; form-action " + std::string(indexOrigin) + "; base-uri 'none'";
}

std::string ViewerPage(const ViewerPlaces& places, std::string_view nonce) {
  const std::string index = HtmlEscape(places.indexOrigin);
  // The package is percent-encoded for the query here, and the whole address is escaped again for
  // HTML where it enters the attribute.
  const std::string random =
      places.indexOrigin + "/random?package=" + PercentEncode(places.package, IsUnreservedByte);
  const std::string shownNonce = HtmlEscape(nonce);
  // The data-package value has a slash at both ends because the script tests it as a prefix:
  // "/docs/" does not match "/docs2/a". It is not percent-encoded, since the script decodes a
  // link's path before the test.
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" +
         HtmlEscape(places.package) + "</title><style nonce=\"" + shownNonce + "\">" +
         std::string(kViewerStyle) +
         "</style></head><body>\n"
         "<nav id=\"ambrel-bar\"><a id=\"ambrel-index\" href=\"" +
         index +
         "/\">All packages</a>\n"
         "<span id=\"ambrel-title\"></span>\n"
         "<form id=\"ambrel-search\" action=\"" +
         index +
         "/search\" method=\"get\" role=\"search\">"
         "<input type=\"hidden\" name=\"package\" value=\"" +
         HtmlEscape(places.package) +
         "\"><input type=\"search\" name=\"q\" id=\"ambrel-q\" size=\"24\" "
         "placeholder=\"Search this package\" aria-label=\"Search this package\"> "
         "<button type=\"submit\" id=\"ambrel-go\">Search</button></form>\n"
         "<a id=\"ambrel-random\" href=\"" +
         HtmlEscape(random) +
         "\">Random page</a></nav>\n"
         "<iframe id=\"ambrel-document\" title=\"Document\" src=\"" +
         HtmlEscape(FramedTarget(places.ownTarget)) + "\" data-package=\"/" +
         HtmlEscape(places.package) + "/\"></iframe>\n<script nonce=\"" + shownNonce + "\">" +
         std::string(kViewerScript) + "</script>\n</body></html>\n";
}

// The new answer is built apart and moved over the old one at the end, as the loop still reads the
// old headers. The old status is lost: the result is 200 whatever came in.
void ShowInViewer(const ViewerPlaces& places, HttpResponse& response) {
  HttpResponse viewer;
  // The session's cookie (a renewal) and the headers every answer has stay;
  // the document's validators and type are its own.
  for (const auto& [name, value] : response.headers) {
    for (const std::string_view kept :
         {"Set-Cookie", "X-Content-Type-Options", "Referrer-Policy"}) {
      // Appended one by one, so that several Set-Cookie headers all stay.
      if (EqualsIgnoringAsciiCase(name, kept)) viewer.headers.emplace_back(name, value);
    }
  }
  // Made anew for each page, so that a nonce seen in one page admits nothing in the next.
  const std::string nonce = RandomHex(kNonceBytes);
  viewer.status = 200;
  viewer.SetContent(HttpBody::Text(ViewerPage(places, nonce)), kHtml);
  viewer.SetHeader("Content-Security-Policy", ViewerPolicy(places.indexOrigin, nonce));
  // A stored page would bring its nonce into use again.
  viewer.SetHeader("Cache-Control", "no-store");
  // One address gives this page or the bare document depending on that request header, so a cache
  // must not swap them.
  viewer.SetHeader("Vary", "Sec-Fetch-Dest");
  response = std::move(viewer);
}
