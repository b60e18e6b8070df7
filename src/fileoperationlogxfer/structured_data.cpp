#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fileoperationlogxfer/syslog_format.h"

namespace kovalog::xfer {

namespace {

constexpr char kSdId[] = "kovalog@32473";

// PARAM-VALUE escaping: '"', '\' and ']' each get a backslash.
void escapeParamValue(const char *from, char *to) noexcept {
    for (;; ++from) {
        const char c = *from;
        if (c == '"' || c == '\\' || c == ']')
            *to++ = '\\';
        *to++ = c;
        if (c == '\0')
            return;
    }
}

}  // namespace

char *BuildStructuredData(const char *tag, const char *event, const char *path, int isDir,
                          const char *sizeText, const char *user, const char *ip) noexcept {
    if (event == nullptr || path == nullptr || user == nullptr || ip == nullptr) {
        syslog(LOG_ERR, "Invalid argument");
        return nullptr;
    }
    const size_t pathLength = std::strlen(path);
    char *escaped = pathLength < (SIZE_MAX - 1) / 2
                        ? static_cast<char *>(std::malloc(2 * pathLength + 1))
                        : nullptr;
    if (escaped == nullptr) {
        syslog(LOG_ERR, "Out of memory");
        return nullptr;
    }
    escapeParamValue(path, escaped);

    // 256 bytes hold the format's own text, the SD-ID, "Folder"/"File",
    // "NA" and the NUL.
    const size_t size = 256 + std::strlen(tag) + std::strlen(ip) + std::strlen(user) +
                        std::strlen(event) + std::strlen(sizeText) + std::strlen(escaped);
    char *element = static_cast<char *>(std::malloc(size));
    if (element == nullptr) {
        syslog(LOG_ERR, "Out of memory");
        std::free(escaped);
        return nullptr;
    }
    std::snprintf(element, size,
                  "[%s kovatype=\"%s\" ip=\"%s\" luser=\"%s\" event=\"%s\" isdir=\"%s\" "
                  "fsize=\"%s\" fname=\"%s\"]",
                  kSdId, tag, ip, user, event, isDir ? "Folder" : "File",
                  isDir ? "NA" : sizeText, escaped);
    std::free(escaped);
    return element;
}

}  // namespace kovalog::xfer
