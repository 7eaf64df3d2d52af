// The layout of a library's index.db: the schema script that every open runs
// before the migrations bring older files up to date.
#pragma once

#include <string_view>

#include "core/error.h"

namespace paperloom_core::db {

class Db;

// Safe to run on any database it has already run on.
extern const std::string_view SCHEMA_SQL;

// The whole preparation of a freshly opened index: the schema script, the
// pending migrations, then the version step.
Status apply_schema_and_migrations(Db& db);

}  // namespace paperloom_core::db
