// The benchmarks' fake log service: the key it is started with and the settings a producer
// needs to send to it.
#pragma once

#include <string>

#include "shared/alisls/alisls.h"

namespace bench {

inline constexpr char kSlsId[] = "bench-sls-id";
inline constexpr char kSlsSecret[] = "bench-sls-secret";

// The project "kovo" at `endpoint` ("host:port"), with the fake's key.
inline shared::alisls::Config FakeSlsConfig(const std::string& endpoint) {
  shared::alisls::Config sls;
  sls.Name = "kovo";
  sls.Endpoint = endpoint;
  sls.AccessKeyID = kSlsId;
  sls.AccessKeySecret = kSlsSecret;
  sls.Source = "127.0.0.1";
  return sls;
}

}  // namespace bench
