// --since/--until texts as Unix time, read by SQLite's own date functions.
#ifndef KOVALOG_CLI_TIME_BOUNDS_H
#define KOVALOG_CLI_TIME_BOUNDS_H

#include <string>

#include "sqlite_handle.h"

namespace kovalog_cli {

// Takes "now", a relative "-10 minutes" / "-2 hours" / "-1 days", Unix
// seconds, or a date and time ("2026-12-22", "2026-12-22 16:04",
// "2026-12-22T16:04:03+01:00"); local time unless a zone is given.
// Throws std::invalid_argument for anything else.
double unixTimeOf(kovalogd::Database &db, const std::string &text);

}  // namespace kovalog_cli

#endif
