// Marks the definition of a function that the public header declares. All
// else stays hidden (-fvisibility=hidden and the version script).
#ifndef KOVALOG_COMMON_EXPORT_H
#define KOVALOG_COMMON_EXPORT_H

#include "kovalog.h"

#define KOVALOG_EXPORT extern "C" __attribute__((visibility("default")))

#endif
