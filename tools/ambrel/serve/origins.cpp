/*
 * Sorts requests by the host they name and by the headers a browser adds. LabelOfHost only checks
 * a Host value's form, so a document label it returns proves nothing until IsLabelOf has compared
 * it with the label made from the requested path. Those made labels are the one state changed
 * here, shared between threads under keptMutex_. The free functions read headers alone and take a
 * missing fetch metadata header in the request's favour.
 */
#include "tools/ambrel/serve/origins.h"

#include <cctype>
#include <charconv>
#include <functional>
#include <string_view>

#include "platform/ascii.h"
#include "tools/ambrel/serve/replies.h"

namespace {

// The keyed hash in a document's host label: 128 bits, as hex.
constexpr std::size_t kLabelDigits = 32;

bool IsTopLevel(const HttpRequest& request) {
  const std::string* destination = request.Header("Sec-Fetch-Dest");
  return destination == nullptr || *destination == "document";
}

}  // namespace

std::optional<std::string> HostLabels::LabelOfHost(const std::string* host) const {
  if (host == nullptr) return std::nullopt;
  std::string_view name = *host;
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    char port[16];
    const char* end = std::to_chars(port, port + sizeof port, port_).ptr;
    // Compared as text: with port 8080, "localhost:08080" names no host of this server.
    if (name.substr(colon + 1) != std::string_view(port, static_cast<std::size_t>(end - port))) {
      return std::nullopt;
    }
    name = name.substr(0, colon);
  }
  if (AsciiEqualFolded(name, "127.0.0.1") || AsciiEqualFolded(name, "localhost")) {
    return std::string();
  }
  constexpr std::string_view kSuffix = ".localhost";
  if (name.size() <= kSuffix.size() ||
      !AsciiEqualFolded(name.substr(name.size() - kSuffix.size()), kSuffix)) {
    return std::nullopt;
  }
  const std::string_view sent = name.substr(0, name.size() - kSuffix.size());
  // One label, and one this server could have made: its keyed hash is
  // checked against the document the path names.
  const std::size_t dash = sent.rfind('-');
  if (sent.find('.') != std::string_view::npos || dash == std::string_view::npos ||
      sent.size() - dash - 1 != kLabelDigits) {
    return std::nullopt;
  }
  std::string label(sent);
  // Host names ignore case, while LabelOf writes its readable part in lower case.
  for (char& c : label) c = AsciiLower(c);
  return label;
}

std::string HostLabels::LabelOf(const std::string& document) const {
  // A readable part from the file's name, for the address bar; the hash
  // alone tells documents apart.
  const std::string_view fileName = std::string_view(document).substr(document.rfind('/') + 1);
  std::string label;
  // "Q3 Report (final).pkg" gives "q3-report-final-": each run of other characters becomes one
  // dash, and none leads. Stopping at 24 keeps the whole label to 24 + 1 + 32 = 57 characters,
  // under the 63 that DNS allows.
  for (char c : fileName.substr(0, fileName.rfind('.'))) {
    if (label.size() >= 24) break;
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::isalnum(byte)) {
      label.push_back(AsciiLower(c));
    } else if (!label.empty() && label.back() != '-') {
      label.push_back('-');
    }
  }
  if (label.empty() || label == "-") label = "document";
  if (label.back() != '-') label.push_back('-');
  return label + key_.Hex("host", {document}, kLabelDigits);
}

bool HostLabels::IsLabelOf(const std::string& document, std::string_view label) const {
  KeptLabel& kept = kept_[std::hash<std::string>{}(document) % kKeptLabels];
  {
    const std::lock_guard lock(keptMutex_);
    // An unused slot holds an empty path and label; without the second test, an empty path would
    // match an empty label.
    if (kept.document == document && !kept.label.empty()) {
      return ConstantTimeEquals(kept.label, label);
    }
  }
  // Hashed outside the lock, so other threads' lookups don't wait for it. What is kept is the
  // label made here, never the one sent, so a wrong guess cannot spoil the slot.
  std::string made = LabelOf(document);
  const bool matches = ConstantTimeEquals(made, label);
  const std::lock_guard lock(keptMutex_);
  kept.document = document;
  kept.label = std::move(made);
  return matches;
}

std::string HostLabels::HostOf(const std::string& document) const {
  return LabelOf(document) + ".localhost:" + std::to_string(port_);
}

std::string HostLabels::IndexAddress(const std::string& ownPath) const {
  return "http://127.0.0.1:" + std::to_string(port_) + OwnPath(ownPath);
}

bool ComesFromAnotherSite(const HttpRequest& request) {
  const std::string* site = request.Header("Sec-Fetch-Site");
  // A site ignores the port, so a page from another port of this address arrives as "same-site".
  return site != nullptr && (*site == "cross-site" || *site == "same-site");
}

bool IsNavigation(const HttpRequest& request) {
  const std::string* mode = request.Header("Sec-Fetch-Mode");
  return mode == nullptr || *mode == "navigate";
}

bool IsRefusedAsCrossSite(const HttpRequest& request) {
  // A followed link passes ("navigate", "document"); a frame also navigates, but its destination
  // is "iframe", so it is refused.
  return ComesFromAnotherSite(request) && !(IsNavigation(request) && IsTopLevel(request));
}

bool IsPostedFromOwnOrigin(const HttpRequest& request) {
  const std::string* host = request.Header("Host");
  // An Origin of "null", or one sent without a Host, fails here.
  if (const std::string* origin = request.Header("Origin");
      origin && (host == nullptr || *origin != "http://" + *host)) {
    return false;
  }
  const std::string* site = request.Header("Sec-Fetch-Site");
  return site == nullptr || *site == "same-origin";
}
