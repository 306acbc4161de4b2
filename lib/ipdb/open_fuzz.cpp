// libFuzzer target for the IP database reader: any file must open or be refused, never crash or
// trip a sanitizer (a meta number outside its field's type included), and an opened database
// answers lookups.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/ipdb/ipdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = lib::ipdb::Reader::FromBytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  for (const char* ip : {"1.2.3.4", "255.255.255.255", "::1", "2001:db8::1"}) {
    (void)(*r)->Find(ip, "CN");
    (void)(*r)->FindMap(ip, "EN");
  }
  return 0;
}
