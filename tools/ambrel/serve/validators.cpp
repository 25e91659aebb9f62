#include "tools/ambrel/serve/validators.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

std::string HttpDate(std::int64_t nanoseconds) {
  const std::time_t seconds = static_cast<std::time_t>(nanoseconds / 1000000000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

}  // namespace

RangeAnswer ParseRange(std::string_view header, std::uint64_t size, ByteRange& range) {
  constexpr std::string_view kUnit = "bytes=";
  header = Trimmed(header);
  if (header.substr(0, kUnit.size()) != kUnit) return RangeAnswer::kWhole;
  const std::string_view ranges = Trimmed(header.substr(kUnit.size()));
  if (ranges.find(',') != std::string_view::npos) return RangeAnswer::kWhole;
  const std::size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::kWhole;
  const std::string_view firstText = Trimmed(ranges.substr(0, dash));
  const std::string_view lastText = Trimmed(ranges.substr(dash + 1));
  if (firstText.empty()) {
    const auto suffix = ParseNumber(lastText);
    if (!suffix) return RangeAnswer::kWhole;
    if (*suffix == 0 || size == 0) return RangeAnswer::kUnsatisfiable;
    range.length = std::min(*suffix, size);
    range.first = size - range.length;
    return RangeAnswer::kPart;
  }
  const auto first = ParseNumber(firstText);
  if (!first) return RangeAnswer::kWhole;
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!lastText.empty()) {
    const auto parsed = ParseNumber(lastText);
    if (!parsed || *parsed < *first) return RangeAnswer::kWhole;
    last = std::min(last, *parsed);
  }
  if (*first >= size) return RangeAnswer::kUnsatisfiable;
  range.first = *first;
  range.length = last - *first + 1;
  return RangeAnswer::kPart;
}

bool ClientCopyIsCurrent(const HttpRequest& request, const HttpResponse& response) {
  const std::string* etag = response.Header("ETag");
  if (const std::string* noneMatch = request.Header("If-None-Match")) {
    if (etag == nullptr) return false;
    std::string_view list = *noneMatch;
    while (!list.empty()) {
      const std::size_t comma = list.find(',');
      std::string_view tag = Trimmed(list.substr(0, comma));
      if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
      if (tag == "*" || tag == *etag) return true;
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
  }
  const std::string* modified = response.Header("Last-Modified");
  const std::string* since = request.Header("If-Modified-Since");
  return modified != nullptr && since != nullptr && Trimmed(*since) == *modified;
}

bool RangeApplies(const HttpRequest& request, const HttpResponse& response) {
  const std::string* ifRange = request.Header("If-Range");
  if (ifRange == nullptr) return true;
  const std::string* etag = response.Header("ETag");
  const std::string* modified = response.Header("Last-Modified");
  const std::string_view wanted = Trimmed(*ifRange);
  return (etag != nullptr && wanted == *etag) || (modified != nullptr && wanted == *modified);
}

std::string EntityTag(const platform::FileIdentity& identity, std::string_view name) {
  char text[128];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx-%llx-%zx\"",
                static_cast<unsigned long long>(identity.device),
                static_cast<unsigned long long>(identity.inode),
                static_cast<unsigned long long>(identity.size),
                static_cast<unsigned long long>(identity.modifiedNanoseconds),
                std::hash<std::string_view>{}(name));
  return text;
}

void SetValidators(HttpResponse& response, const platform::FileIdentity& identity,
                   std::string_view name) {
  response.SetHeader("ETag", EntityTag(identity, name));
  response.SetHeader("Last-Modified", HttpDate(identity.modifiedNanoseconds));
  response.SetHeader("Cache-Control", "private");
}
