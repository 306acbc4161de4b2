// Pinning of the benchmark programs to the cores the run scripts hand them.
#pragma once

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Pins the calling thread (and the threads it starts from now on) to `cpus`: "A-B" or one core
// "N". Answers whether the kernel took it.
inline bool PinToCpus(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  int a = 0, b = 0;
  if (std::sscanf(cpus.c_str(), "%d-%d", &a, &b) != 2) a = b = std::atoi(cpus.c_str());
  for (int i = a; i <= b; ++i) CPU_SET(i, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

}  // namespace bench
