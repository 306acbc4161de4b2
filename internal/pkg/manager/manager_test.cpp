#include "internal/pkg/manager/manager.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>

#include "internal/pkg/cfg/cfg.h"

namespace kovo::manager {
namespace {

void SetToken(const std::string& token) {
  auto config = std::make_shared<cfg::Config>();
  config->Server.HTTPManagerToken = token;
  cfg::Store(config);
}

httplib::Response Handle(const std::string& path, const std::string& token = "") {
  httplib::Request req;
  req.path = path;
  if (!token.empty()) req.headers.emplace("X-Manager-Token", token);
  httplib::Response res;
  HandleRouter(req, res);
  return res;
}

TEST(HandleRouter, ExactPathsUnknownPathsAndFailingHandlers) {
  SetToken("");
  Route("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hi", "text/plain");
  });
  Route("/boom", [](const httplib::Request&, httplib::Response&) {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(Handle("/hello").body, "hi");
  auto unknown = Handle("/hello/");  // paths are matched exactly
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, "");
  EXPECT_EQ(Handle("/boom").status, 200);  // logged; the next request is served as usual
  EXPECT_EQ(Handle("/hello").body, "hi");
}

TEST(HandleRouter, TokenGuardsEveryPath) {
  SetToken("s3cret");
  int runs = 0;
  Route("/count", [&runs](const httplib::Request&, httplib::Response&) { ++runs; });
  for (const char* token : {"", "wrong!", "s3cre", "s3cret2"}) {
    SCOPED_TRACE(token);
    auto res = Handle("/count", token);
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "forbidden");
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(Handle("/count", "s3cret").status, 200);
  EXPECT_EQ(runs, 1);
  SetToken("");
}

}  // namespace
}  // namespace kovo::manager
