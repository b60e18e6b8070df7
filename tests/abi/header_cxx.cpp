// The public header must compile on its own as C++, with C linkage.
#include "kovalog.h"

extern "C" int kovalog_header_cxx_probe() {
    int (*entry)(const char *, const char *, const char *, uint64_t, const char *, int, int) =
        KOVALogXferLog;
    return entry != nullptr ? static_cast<int>(sizeof(PermChgRecord)) : 0;
}
