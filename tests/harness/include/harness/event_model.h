// What the library sends for one event, written from its contract and not
// from its code: the transfer record, the syslog message's text and its
// structured-data element, and the Base64 of a permission change's ACL.
// One model for the tests and the fuzzers.
#ifndef HARNESS_EVENT_MODEL_H
#define HARNESS_EVENT_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "harness/record.h"
#include "harness/syslog_message.h"
#include "kovalog.h"

namespace harness {

// The values of one event as the library passes them on.
struct Event {
    std::string ip, user, event;
    uint64_t size;
    std::string path;
    int isDir;
    int protocol;
};

// The syslog tag of a protocol id, null outside 1 to 7.
inline const char *protocolTag(int protocol) {
    static const char *const tags[] = {"FtpGate", "WebDesk", "WebDesk", "DavGate",
                                       "SmbGate", "AfpGate", "TftpGate"};
    return protocol >= 1 && protocol <= 7 ? tags[protocol - 1] : nullptr;
}

// "<protocol>ip\tuser\tevent\tsize\tpath\tisDir", uncut.
inline std::string transferRecord(const Event &e) {
    return record(e.protocol, e.ip, e.user, e.event, e.size, e.path, e.isDir);
}

// RFC 4648 with padding, by its table.
inline std::string base64(const unsigned char *bytes, size_t length) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < length; i += 3) {
        const size_t n = length - i < 3 ? length - i : 3;
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? bytes[i + k] : 0u);
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? alphabet[group >> (18 - 6 * k) & 63] : '=';
    }
    return out;
}

inline std::string base64(std::string_view bytes) {
    return base64(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
}

inline const char *kindText(const Event &e) { return e.isDir ? "Folder" : "File"; }

// The size as syslog shows it: "NA" for a folder, else the file's size text
// (ConvertFileSize's, given by the caller).
inline std::string shownSize(const Event &e, const std::string &fileSizeText) {
    return e.isDir ? "NA" : fileSizeText;
}

// The message text, with the path as it is to be shown, cut at the header's
// limit.
inline std::string messageText(const Event &e, const std::string &path,
                               const std::string &fileSizeText) {
    const std::string text =
        "Event: " + e.event + ", Path: " + path + ", File/Folder: " + kindText(e) +
        ", Size: " + shownSize(e, fileSizeText) + ", User: " + e.user + ", IP: " + e.ip;
    return text.substr(0, KOVALOG_MAX_MESSAGE_BYTES);
}

// The structured-data element, whole: every value from the caller escaped.
inline std::string structuredData(const Event &e, const std::string &fileSizeText) {
    return std::string("[kovalog@32473 kovatype=\"") + protocolTag(e.protocol) + "\" ip=\"" +
           escapeParamValue(e.ip) + "\" luser=\"" + escapeParamValue(e.user) + "\" event=\"" +
           escapeParamValue(e.event) + "\" isdir=\"" + kindText(e) + "\" fsize=\"" +
           shownSize(e, fileSizeText) + "\" fname=\"" + escapeParamValue(e.path) + "\"]";
}

}  // namespace harness

#endif
