// Pinning of the benchmark programs to the cores the run scripts hand them.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// The cores of a list as taskset -c takes it: "0,2-3", "5".
inline std::vector<int> ParseCpus(const std::string& cpus) {
  std::vector<int> out;
  size_t at = 0;
  while (at < cpus.size()) {
    size_t end = cpus.find(',', at);
    if (end == std::string::npos) end = cpus.size();
    const std::string part = cpus.substr(at, end - at);
    int a = 0, b = 0;
    if (std::sscanf(part.c_str(), "%d-%d", &a, &b) != 2) a = b = std::atoi(part.c_str());
    for (int i = a; i <= b; ++i) out.push_back(i);
    at = end + 1;
  }
  return out;
}

inline std::string CpusText(const std::vector<int>& cores) {
  std::string out;
  for (int c : cores) {
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return out;
}

// Pins the calling thread (and the threads it starts from now on) to `cpus` (a list as taskset
// -c takes it). Answers whether the kernel took it.
inline bool PinToCpus(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i : ParseCpus(cpus)) CPU_SET(i, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The cores a benchmark may use: BENCH_CORES when it holds one core list, else the cores the
// process may run on as it starts (the caller's taskset). As bench/lib.sh's bench_cores.
inline std::vector<int> BenchCores() {
  const char* env = std::getenv("BENCH_CORES");
  if (env != nullptr && *env != '\0' && std::string(env).find(' ') == std::string::npos) {
    return ParseCpus(env);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) out.push_back(i);
    }
  }
  if (out.empty()) out.push_back(0);
  return out;
}

// The benchmark's cores cut into one list a weight, in order, each about its weight's share and
// at least one core; with fewer cores than lists, neighbouring lists share a core. As
// bench/lib.sh's bench_cores_split.
inline std::vector<std::string> SplitCpus(const std::vector<int>& weights) {
  const std::vector<int> cores = BenchCores();
  const int n = static_cast<int>(cores.size());
  const int k = static_cast<int>(weights.size());
  std::vector<std::string> parts;
  if (n < k) {
    for (int i = 0; i < k; ++i) parts.push_back(std::to_string(cores[i * n / k]));
    return parts;
  }
  int total = 0;
  for (int w : weights) total += w;
  int at = 0, left = n;
  for (int i = 0; i < k; ++i) {
    int size = left;
    if (i != k - 1) size = std::clamp(n * weights[i] / total, 1, left - (k - 1 - i));
    parts.push_back(CpusText(std::vector<int>(cores.begin() + at, cores.begin() + at + size)));
    at += size;
    left -= size;
  }
  return parts;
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
