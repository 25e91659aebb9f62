// What the serve tests ask of a running server beyond one exchange: what
// its process read so far through its system calls (its "rchar" in /proc),
// so that a test tells a package stream read once from one read twice (the
// server reads every package through pread, with no cache of its own in
// between), and a password given through its form.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "tests/serve/serve_process.h"

// The bytes the process `pid` read so far, or 0 when /proc does not say.
inline std::uint64_t BytesReadBy(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return 0;
}

// Waits, within a bound, until the process `pid` reads nothing for a while
// (the search's index, say, is built in the background): what it reads
// next is then what the test asks of it. False when it never settles.
inline bool WaitUntilReadsSettle(pid_t pid) {
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::uint64_t last = BytesReadBy(pid);
  int quiet = 0;
  while (quiet < 3 && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::uint64_t now = BytesReadBy(pid);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
  return quiet == 3;
}

// Gives `password` through the form the server shows for `target`, as a
// browser posts it: the status of the post (303 when it was right).
inline int PostPassword(Browsing& browser, const std::string& target, const std::string& password) {
  const std::string form = browser.Raw("GET", target);
  const std::string marker = "name=\"form_token\" value=\"";
  const std::size_t at = form.find(marker);
  if (at == std::string::npos) return -1;
  const std::size_t value = at + marker.size();
  const std::string token = form.substr(value, form.find('"', value) - value);
  return StatusOf(browser.Raw("POST", target, "Content-Type: application/x-www-form-urlencoded\r\n",
                              "form_token=" + token + "&password=" + password));
}
