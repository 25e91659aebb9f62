// Sharing independent pieces of work out among the processors.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

// Runs `work(i)` for every `i` below `count`, on as many threads as there
// are processors but no more than one for each `perThread` pieces (fewer are
// not worth a thread), the caller's own among them; returns when all are
// done.
template <typename Work>
void ForEachInParallel(std::size_t count, std::size_t perThread, const Work& work) {
  std::atomic<std::size_t> next{0};
  const auto doSome = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  const std::size_t threads = std::clamp<std::size_t>(
      count / perThread, 1, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(doSome);
  doSome();
}
