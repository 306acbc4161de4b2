// The test MariaDB under its older names: see tests/support/mariadb.h.
#pragma once

#include "tests/support/mariadb.h"

namespace tests::sql {
using tests::support::FixturePath;
using tests::support::kNoServer;
using tests::support::LoadSqlFile;
using tests::support::PrivateServer;
using tests::support::ServerFromEnv;
using tests::support::TestDatabase;
}  // namespace tests::sql
