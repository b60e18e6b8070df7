#include "syslog/structured_data.h"

#include <syslog.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kovalog::xfer {

namespace {

constexpr char kSdId[] = "kovalog@32473";

// Writes the element's pieces into a buffer sized for them beforehand.
class ElementWriter {
public:
    explicit ElementWriter(char *buffer) noexcept : at_(buffer) {}

    ElementWriter &text(std::string_view piece) noexcept {
        std::memcpy(at_, piece.data(), piece.size());
        at_ += piece.size();
        return *this;
    }

    // PARAM-VALUE escaping: '"', '\' and ']' each get a backslash; the runs
    // between them are copied whole. Room: twice the value's length.
    ElementWriter &escaped(const char *value) noexcept {
        for (;;) {
            const size_t run = std::strcspn(value, "\"\\]");
            text(std::string_view(value, run));
            value += run;
            if (*value == '\0')
                return *this;
            *at_++ = '\\';
            *at_++ = *value++;
        }
    }

    void finish() noexcept { *at_ = '\0'; }

private:
    char *at_;
};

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
    // Escaped straight into the element, whose size allows every byte of
    // theirs a backslash.
    const std::string_view tagText = tag, sizeShown = isDir ? "NA" : sizeText;
    // 256 bytes hold the format's own text, the SD-ID, "Folder"/"File" and
    // the NUL.
    const size_t fixed = 256 + tagText.size() + sizeShown.size();
    const size_t valuesLength =
        std::strlen(ip) + std::strlen(user) + std::strlen(event) + std::strlen(path);
    char *element = valuesLength <= (SIZE_MAX - fixed) / 2
                        ? static_cast<char *>(std::malloc(fixed + 2 * valuesLength))
                        : nullptr;
    if (element == nullptr) {
        syslog(LOG_ERR, "Out of memory");
        return nullptr;
    }
    ElementWriter(element)
        .text("[")
        .text(kSdId)
        .text(" kovatype=\"")
        .text(tagText)
        .text("\" ip=\"")
        .escaped(ip)
        .text("\" luser=\"")
        .escaped(user)
        .text("\" event=\"")
        .escaped(event)
        .text("\" isdir=\"")
        .text(isDir ? "Folder" : "File")
        .text("\" fsize=\"")
        .text(sizeShown)
        .text("\" fname=\"")
        .escaped(path)
        .text("\"]")
        .finish();
    return element;
}

}  // namespace kovalog::xfer
