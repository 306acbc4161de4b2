// For the management tests: a request run through HandleRouter as the listener hands it on.
#pragma once

#include <httplib.h>

#include <string>

#include "internal/pkg/manager/manager.h"
#include "internal/pkg/manager/query.h"

namespace kovo::manager {

// The answer to a request for `target` (path and query as they came).
inline httplib::Response Get(const std::string& target, const std::string& remote = "127.0.0.1") {
  httplib::Request req;
  req.target = target;
  req.path = Unescape(std::string_view(target).substr(0, target.find('?')), false);
  req.remote_addr = remote;
  httplib::Response res;
  HandleRouter(req, res);
  return res;
}

}  // namespace kovo::manager
