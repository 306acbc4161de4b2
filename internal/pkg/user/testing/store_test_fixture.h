// The user store's test fixtures start from OpenStoreDatabase (gtest only; benchmarks use
// store_test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "internal/pkg/user/testing/store_test_support.h"
#include "tests/support/mariadb.h"

namespace kovo::user {

// Skips the test when no MariaDB is configured; else `out` is a new store database (with the
// fixture users when `with_users`), a fatal failure when it cannot be made. For SetUp, which
// returns when `out` stays empty.
inline void OpenStoreDatabase(std::unique_ptr<tests::support::TestDatabase>& out,
                              bool with_users = true) {
  auto server = tests::support::ServerFromEnv();
  if (!server) GTEST_SKIP() << tests::support::kNoServer;
  auto fixture = CreateStoreDatabase(*server, with_users);
  ASSERT_TRUE(fixture) << fixture.error().text();
  out = std::move(*fixture);
}

}  // namespace kovo::user
