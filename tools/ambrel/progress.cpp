/*
 * Draws a one-line progress bar on stderr by rewriting the line after a carriage return. The
 * constructor decides whether the bar is shown, and Draw and Finish do nothing when it is not.
 * Begin and Advance change the state, then call Draw, which prints only when the permille differs
 * from the last one drawn.
 */
#include "tools/ambrel/progress.h"

#include <algorithm>
#include <cstdio>

#include "platform/terminal.h"
#include "tools/ambrel/files.h"

namespace {
constexpr int kBarWidth = 30;
}

ProgressBar::ProgressBar(std::string label, std::uint64_t total)
    : label_(std::move(label)),
      total_(total),
      shown_(total >= kThreshold && platform::IsTerminal(stderr)) {
  Draw();
}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Begin(const std::string& item) {
  constexpr std::size_t kItemWidth = 28;
  // The end of a long name says more than its beginning.
  item_ = item.size() <= kItemWidth ? item : "..." + item.substr(item.size() - (kItemWidth - 3));
  // No permille equals -1, so the new name is drawn even when no bytes were added.
  drawnPermille_ = -1;
  Draw();
}

void ProgressBar::Advance(std::uint64_t bytes) {
  // Capped at the total, so the permille stays within 1000 and Draw's count of dots cannot go
  // negative.
  done_ = std::min(total_, done_ + bytes);
  Draw();
}

void ProgressBar::Draw() {
  if (!shown_) return;
  const int permille = total_ == 0 ? 1000 : static_cast<int>(done_ * 1000 / total_);
  if (permille == drawnPermille_) return;
  drawnPermille_ = permille;
  // At 500 permille, 500 * 30 / 1000 gives 15 '#' and 15 '.'.
  const int filled = permille * kBarWidth / 1000;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  const int length =
      std::fprintf(stderr, "\r%s [%s] %3d%%  %s of %s  %s", label_.c_str(), bar.c_str(),
                   permille / 10, SizeText(done_).c_str(), SizeText(total_).c_str(), item_.c_str());
  // What is left of a longer line drawn before is blanked out.
  if (length < drawnLength_) std::fprintf(stderr, "%*s", drawnLength_ - length, "");
  drawnLength_ = std::max(drawnLength_, length);
  std::fflush(stderr);
}

void ProgressBar::Finish() {
  if (!shown_) return;
  shown_ = false;
  // Blanks the line out: the bar leaves nothing behind.
  std::fprintf(stderr, "\r%*s\r", drawnLength_, "");
  std::fflush(stderr);
}
