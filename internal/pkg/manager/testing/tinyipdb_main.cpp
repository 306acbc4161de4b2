// Writes the tiny IP database of the test fakes to standard output, for the whole-process tests
// of "/updateipdb": 1.2.3.0/24 is in 浙江 with the city given as the argument (杭州 without one),
// 10.0.0.0/8 is 局域网.
//
//   manager_tinyipdb [CITY] > ipip.ipdb
#include <cstdio>
#include <string>

#include "tests/fakes/files/ipdb_builder.h"

int main(int argc, char** argv) {
  const std::string db =
      argc > 1 ? tests::fakes::files::TinyIPDB(argv[1]) : tests::fakes::files::TinyIPDB();
  return std::fwrite(db.data(), 1, db.size(), stdout) == db.size() && std::fflush(stdout) == 0 ? 0
                                                                                               : 1;
}
