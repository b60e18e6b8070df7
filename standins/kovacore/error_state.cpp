/*
 * The error state: the last error recorded by the calling thread.
 *
 * - Per thread (thread_local, constant-initialised: no constructor, no
 *   pthread dependency).
 * - Before any error: code 0, file "" (never null), line 0.
 * - The file name is copied, so a caller may pass any text. A name longer
 *   than kFileSize - 1 bytes keeps its last bytes: the base name is what
 *   tells where the error came from. A null name records "".
 */
#include <string.h>

#include "kovacore.h"
#include "standin_export.h"

namespace {

constexpr size_t kFileSize = 256;

struct ErrorState {
    int code;
    int line;
    char file[kFileSize];
};

constinit thread_local ErrorState lastError = {};

}  // namespace

KOVA_EXPORT void KOLIBErrSetEx(int code, const char *file, int line) {
    lastError.code = code;
    lastError.line = line;
    size_t length = file ? strlen(file) : 0;
    const char *from = file;
    if (length > kFileSize - 1) {
        from += length - (kFileSize - 1);
        length = kFileSize - 1;
    }
    if (length > 0)
        memcpy(lastError.file, from, length);
    lastError.file[length] = '\0';
}

KOVA_EXPORT int KOLIBErrGet(void) { return lastError.code; }

KOVA_EXPORT const char *KOLIBErrorGetFile(void) { return lastError.file; }

KOVA_EXPORT int KOLIBErrorGetLine(void) { return lastError.line; }
