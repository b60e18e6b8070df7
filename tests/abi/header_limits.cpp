// The header's limits as peers built against it know them: a host or a log
// daemon compiled with an earlier header keeps its numbers, so changing one
// breaks them as an ABI change does (a build failure here).
#include "kovalog.h"

static_assert(KOVALOG_MAX_RECORD_BYTES == 5119);
static_assert(KOVALOG_MAX_PERMCHG_RECORD_BYTES == 10513);
static_assert(KOVALOG_MAX_ACL_BYTES == 4044);
static_assert(KOVALOG_MAX_MESSAGE_BYTES == 1023);
static_assert(KOVALOG_SYSLOG_SEND_TIMEOUT_MS == 500);
