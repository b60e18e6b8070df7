#ifndef KOVA_STANDINS_KOVASDK_LOCAL_OFFSET_H
#define KOVA_STANDINS_KOVASDK_LOCAL_OFFSET_H

#include <time.h>

// The local offset from UTC at `now`, in seconds east, as localtime_r gives
// it in tm_gmtoff. False when the time cannot be converted.
bool localOffsetAt(time_t now, long &offset);

#endif
