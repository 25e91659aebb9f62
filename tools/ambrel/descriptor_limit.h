// The number of files a command may hold open at once, for the commands
// that keep many packages open together.
#pragma once

#include <sys/resource.h>

// Each package kept open takes descriptors of its own (its file, its
// index's), and so does each connection of a server: the soft limit (often 1024) is raised as far
// as the hard one allows. Failing to raise it only leaves the limit as it was.
inline void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}
