// `kovalog tail`: the newest rows, then each new one as the daemon stores it.
#ifndef KOVALOG_CLI_FOLLOW_H
#define KOVALOG_CLI_FOLLOW_H

#include <cstdint>

#include "record_query.h"
#include "row_writer.h"

namespace kovalog_cli {

// Runs until interrupted.
[[noreturn]] void follow(RecordQuery &query, RowWriter &writer, int64_t initialRows);

}  // namespace kovalog_cli

#endif
