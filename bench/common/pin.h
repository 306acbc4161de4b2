// Pinning of the benchmark programs to the cores the run scripts hand them.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// The flags every pinned benchmark takes: "--seconds", "--rounds", "--server-cpus" and
// "--load-cpus", each followed by its value.
struct RunFlags {
  double seconds = 2;
  int rounds = 3;
  std::string server_cpus;
  std::string load_cpus;
};

// Reads those flags from the pairs of `args` over the defaults in `flags`; the caller reads any
// other pairs itself.
inline RunFlags ReadRunFlags(const std::vector<std::string>& args, RunFlags flags) {
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") flags.seconds = std::atof(args[i + 1].c_str());
    if (args[i] == "--rounds") flags.rounds = std::max(1, std::atoi(args[i + 1].c_str()));
    if (args[i] == "--server-cpus") flags.server_cpus = args[i + 1];
    if (args[i] == "--load-cpus") flags.load_cpus = args[i + 1];
  }
  return flags;
}

}  // namespace bench
