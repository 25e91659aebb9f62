/*
 * Makes an answer's ETag and Last-Modified from a file's identity, and reads a request's
 * conditional and range headers. SetValidators puts both on the response; ClientCopyIsCurrent and
 * RangeApplies compare the request with what the response carries, so it must run before them.
 * Those comparisons are of text, not of time: a date matches only in the exact form HttpDate gave
 * it. ParseRange needs nothing but the header and the body's size. The one state kept between
 * calls is a date text per thread.
 */
#include "tools/ambrel/serve/validators.h"

#include <algorithm>
#include <charconv>
#include <functional>

namespace {

// The civil date of a day counted from 1970-01-01 (proleptic Gregorian), by
// eras of 400 years: no table, no time zone, no lock.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// Day 0 shows the path: it becomes 719468, which is day 135080 of era 4, year 369 of that era and
// day 306 of a year that starts in March, hence 1 January 1970.
CivilDate CivilDateOf(std::int64_t days) {
  // Moves day 0 to 1 March of year 0, so that a leap day is the last day of its shifted year.
  days += 719468;
  // Division rounds towards zero, so negative days are lowered first: -1 gives era -1 and dayOfEra
  // stays within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // From March on, each run of five months has 153 days, so this linear formula finds the month
  // without a table.
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  const unsigned day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  const unsigned month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  // January and February end a shifted year, so the civil year is one higher for them.
  return CivilDate{static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month,
                   day};
}

void AppendTwoDigits(std::string& text, unsigned value) {
  text += static_cast<char>('0' + value / 10 % 10);
  text += static_cast<char>('0' + value % 10);
}

// Sixteen digits hold any 64-bit value in hex, so to_chars cannot run out of room.
void AppendHex(std::string& text, std::uint64_t value) {
  char digits[16];
  const char* end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  text.append(digits, static_cast<std::size_t>(end - digits));
}

// The Last-Modified text of `seconds`: the answers a thread sends in a row
// are mostly of one file, so the last one it made is kept.
const std::string& LastModifiedText(std::int64_t seconds) {
  struct Made {
    std::int64_t seconds = 0;
    std::string text;
  };
  thread_local Made made;
  // The empty text marks that nothing was made yet; without that test, a first call for second 0
  // would match the default and return no date. The reference returned holds until the thread's
  // next call.
  if (made.text.empty() || made.seconds != seconds) {
    made.text = HttpDate(seconds);
    made.seconds = seconds;
  }
  return made.text;
}

}  // namespace

std::string HttpDate(std::int64_t seconds) {
  static constexpr std::string_view kWeekdays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  constexpr std::int64_t kDaySeconds = 24 * 3600;
  // Rounds down for times before 1970 too: second -1 is day -1, second 86399 of that day.
  const std::int64_t days = seconds >= 0 ? seconds / kDaySeconds : (seconds + 1) / kDaySeconds - 1;
  const auto secondOfDay = static_cast<unsigned>(seconds - days * kDaySeconds);
  const CivilDate date = CivilDateOf(days);
  std::string text;
  text.reserve(32);
  // Day 0 was a Thursday. The second remainder lifts negative ones: day -1 gives index 6,
  // Wednesday.
  text += kWeekdays[((days % 7) + 7) % 7];
  text += ", ";
  AppendTwoDigits(text, date.day);
  text += ' ';
  text += kMonths[date.month - 1];
  text += ' ';
  if (date.year >= 0 && date.year < 10000) {
    AppendTwoDigits(text, static_cast<unsigned>(date.year / 100));
    AppendTwoDigits(text, static_cast<unsigned>(date.year % 100));
  } else {
    text += std::to_string(date.year);
  }
  text += ' ';
  AppendTwoDigits(text, secondOfDay / 3600);
  text += ':';
  AppendTwoDigits(text, secondOfDay / 60 % 60);
  text += ':';
  AppendTwoDigits(text, secondOfDay % 60);
  text += " GMT";
  return text;
}

// Writes to `range` only when it returns kPart.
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
    // A suffix counts from the end: "-500" of 2000 bytes starts at 1500, and one longer than the
    // body takes all of it.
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
    // An end beyond the body is cut to it: "900-5000" of 1000 bytes gives 100 bytes from 900.
    last = std::min(last, *parsed);
  }
  // Must come before the subtraction below: a start at or beyond the size would make the unsigned
  // length wrap. It also catches the empty body, for which `last` is only a filler.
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
      // The weak mark does not matter for this test, so W/"x" matches "x".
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
  // Here a weak mark is kept and so fails to match, which leads to the whole body: parts may be
  // joined only when the bytes are the same.
  return (etag != nullptr && wanted == *etag) || (modified != nullptr && wanted == *modified);
}

std::string EntityTag(const platform::FileIdentity& identity, std::string_view name) {
  std::string tag;
  tag.reserve(5 * 16 + 7);
  tag += '"';
  // The dashes keep unpadded numbers apart: without them, 1 and 23 would read the same as 12 and
  // 3.
  for (const std::uint64_t part :
       {static_cast<std::uint64_t>(identity.device), static_cast<std::uint64_t>(identity.inode),
        static_cast<std::uint64_t>(identity.size),
        static_cast<std::uint64_t>(identity.modifiedNanoseconds)}) {
    AppendHex(tag, part);
    tag += '-';
  }
  // Sets apart the documents of one package file, which share its identity. std::hash need only
  // agree within one run, so a restart may change the tag and cost a new download.
  AppendHex(tag, std::hash<std::string_view>{}(name));
  tag += '"';
  return tag;
}

void SetValidators(HttpResponse& response, const platform::FileIdentity& identity,
                   std::string_view name) {
  response.SetHeader("ETag", EntityTag(identity, name));
  // Whole seconds are all a date can carry; two changes within one second differ in the ETag
  // alone.
  response.SetHeader("Last-Modified", LastModifiedText(identity.modifiedNanoseconds / 1000000000));
  response.SetHeader("Cache-Control", "private");
}
