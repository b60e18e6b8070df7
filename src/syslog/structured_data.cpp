#include "syslog/structured_data.h"

#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/bounded_text.h"

namespace kovalog::xfer {

namespace {

constexpr char kSdId[] = "kovalog@32473";

// PARAM-VALUE escaping: '"', '\' and ']' each get a backslash. Copies the
// NUL too and gives the byte after it.
char *escapeParamValue(const char *from, char *to) noexcept {
    for (;; ++from) {
        const char c = *from;
        if (c == '"' || c == '\\' || c == ']')
            *to++ = '\\';
        *to++ = c;
        if (c == '\0')
            return to;
    }
}

}  // namespace

char *BuildStructuredData(const char *tag, const char *event, const char *path, int isDir,
                          const char *sizeText, const char *user, const char *ip) noexcept {
    if (event == nullptr || path == nullptr || user == nullptr || ip == nullptr) {
        syslog(LOG_ERR, "Invalid argument");
        return nullptr;
    }
    // Every value that comes from outside is escaped, not the path alone: a
    // '"' or ']' in a user or event name (or in the permission-change path's
    // unchecked address) would otherwise end the value and forge parameters.
    enum { kIp, kUser, kEvent, kPath, kValues };
    const char *values[kValues] = {ip, user, event, path};
    size_t valuesLength = 0;
    for (const char *value : values)
        valuesLength += std::strlen(value);
    char *escaped = valuesLength < (SIZE_MAX - kValues) / 2
                        ? static_cast<char *>(std::malloc(2 * valuesLength + kValues))
                        : nullptr;
    if (escaped == nullptr) {
        syslog(LOG_ERR, "Out of memory");
        return nullptr;
    }
    const char *escapedValues[kValues];
    char *end = escaped;
    for (int i = 0; i < kValues; ++i) {
        escapedValues[i] = end;
        end = escapeParamValue(values[i], end);
    }

    // 256 bytes hold the format's own text, the SD-ID, "Folder"/"File",
    // "NA" and the NUL.
    const size_t size =
        256 + std::strlen(tag) + std::strlen(sizeText) + static_cast<size_t>(end - escaped);
    char *element = static_cast<char *>(std::malloc(size));
    if (element == nullptr) {
        syslog(LOG_ERR, "Out of memory");
        std::free(escaped);
        return nullptr;
    }
    BoundedText(element, size)
        .character('[')
        .text(kSdId)
        .text(" kovatype=\"")
        .text(tag)
        .text("\" ip=\"")
        .text(escapedValues[kIp])
        .text("\" luser=\"")
        .text(escapedValues[kUser])
        .text("\" event=\"")
        .text(escapedValues[kEvent])
        .text("\" isdir=\"")
        .text(isDir ? "Folder" : "File")
        .text("\" fsize=\"")
        .text(isDir ? "NA" : sizeText)
        .text("\" fname=\"")
        .text(escapedValues[kPath])
        .text("\"]")
        .finish();
    std::free(escaped);
    return element;
}

}  // namespace kovalog::xfer
