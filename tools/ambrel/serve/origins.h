// Whose a request is: the host names the server answers for (the index's
// address and each document's own host label) and the browser's word on the
// page a request comes from (fetch metadata, Origin).
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tools/ambrel/serve/http.h"
#include "tools/ambrel/serve/server_key.h"

// The hosts of one server: the index on 127.0.0.1 (or localhost) and each
// document on `<name>-<keyed hash of its path>.localhost:PORT`, so that each
// document is a site of its own to the browser and no page can name
// another's host. No table of hosts is needed: a label is checked by hashing
// the path the request names (the labels of the documents asked for lately
// are kept, not to hash the same path again).
class HostLabels {
 public:
  HostLabels(const ServerKey& key, int port) : key_(key), port_(port) {}

  // Whom a Host header names: the index (this address or localhost, "") or
  // a document's host (its label, still to be checked against the document
  // the path names); nothing for a name that is not this server's.
  std::optional<std::string> LabelOfHost(const std::string* host) const;
  // The one label below `localhost` of `document`'s host: a readable part
  // from its name and a keyed hash of its path.
  std::string LabelOf(const std::string& document) const;
  // Whether `label` is `document`'s, compared in constant time.
  bool IsLabelOf(const std::string& document, std::string_view label) const;
  std::string HostOf(const std::string& document) const;
  // The absolute address of `ownPath` (a path and query) at the index.
  std::string IndexAddress(const std::string& ownPath) const;

 private:
  // A label as it is kept: each document has one slot, picked by a hash of
  // its path, and a document whose slot another took is hashed anew.
  struct KeptLabel {
    std::string document;
    std::string label;
  };
  static constexpr std::size_t kKeptLabels = 64;

  const ServerKey& key_;
  const int port_;
  mutable std::mutex keptMutex_;
  mutable std::array<KeptLabel, kKeptLabels> kept_;
};

// The browser's own word (fetch metadata) on where a request comes from; a
// client that sends none (curl) is taken as a user's own.
bool ComesFromAnotherSite(const HttpRequest& request);
bool IsNavigation(const HttpRequest& request);
// What a page of another site may make of this server: open a page of it at
// the top, nothing more. Its scripts, styles, images, fetches and frames
// are refused before any state is made.
bool IsRefusedAsCrossSite(const HttpRequest& request);
// Whether the page that posts is of the request's own origin, as browsers
// name it; another port of this address counts as another origin.
bool IsPostedFromOwnOrigin(const HttpRequest& request);
