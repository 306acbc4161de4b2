// The program entry: the single argument "version" prints the build stamps; anything else starts
// the service.
#include <cstdio>
#include <cstring>

#include "internal/pkg/manager/stamps.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::fputs(kovo::manager::VersionLine(), stdout);
    return 0;
  }
  std::fputs("the service cannot start yet: only \"version\" is available\n", stderr);
  return 1;
}
