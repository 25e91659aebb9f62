// The bar above a served document: a browser's own visit to a package's
// HTML page gets a small page of the server's, on the document's origin,
// that shows the way back to the index, a search of the package and a
// random page above a frame that holds the document itself. The frame's
// address carries a marker, so that its request gets the document's bytes
// as they are; the document is never rewritten.
#pragma once

#include <string>
#include <string_view>

#include "tools/ambrel/serve/http.h"

// The query key that marks a frame's load of the document under the bar.
inline constexpr std::string_view kFrameKey = "ambrel-frame";

// Whether the browser opens the request's page in its window itself: a
// top-level navigation, as its fetch metadata says (a frame's load, a
// script's fetch or a client that names none is not).
bool IsTopLevelPageLoad(const HttpRequest& request);

// Whether the query carries the frame's marker.
bool HasFrameMarker(std::string_view query);

// `request` as the document sees it: without the marker in its query and
// target.
HttpRequest WithoutFrameMarker(const HttpRequest& request);

struct ViewerPlaces {
  // The document's path and query on its own origin, escaped as sent.
  std::string ownTarget;
  // The package's path below the root ('/'-separated), as searches name it.
  std::string package;
  // The index's origin: http://127.0.0.1:PORT.
  std::string indexOrigin;
};

// Turns `response` (the document's answer) into the viewer page for it: the
// document's cookies stay, its body and validators go.
void ShowInViewer(const ViewerPlaces& places, HttpResponse& response);

// The viewer page, and its policy: scripts and styles only its own
// (`nonce`), frames only of its origin, forms only to the index.
std::string ViewerPage(const ViewerPlaces& places, std::string_view nonce);
std::string ViewerPolicy(std::string_view indexOrigin, std::string_view nonce);
