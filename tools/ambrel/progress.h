// A progress bar for long work, on standard error and only when standard
// error is a terminal: nothing at all otherwise, so that logs and pipes stay
// clean.
#pragma once

#include <cstdint>
#include <string>

class ProgressBar {
 public:
  // Shown when the work is at least this large.
  static constexpr std::uint64_t kThreshold = 4u << 20;

  // `label` leads the line ("packing", "extracting"); `total` is in bytes.
  ProgressBar(std::string label, std::uint64_t total);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Names the item being worked on (shown at the end of the line).
  void Begin(const std::string& item);
  void Advance(std::uint64_t bytes);
  // Takes the bar off the line; called by the destructor too.
  void Finish();

 private:
  void Draw();

  std::string label_;
  std::string item_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  int drawnPermille_ = -1;
  int drawnLength_ = 0;
  bool shown_;
};
