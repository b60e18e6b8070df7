// What the entries fuzzer expects the library to send for one event: the
// transfer record, the permission change's record with its ACL in Base64,
// and the parts of the syslog message that come from the event. Written
// from the library's contract, not from its code.
#ifndef KOVALOG_FUZZ_EVENT_MODEL_H
#define KOVALOG_FUZZ_EVENT_MODEL_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "harness/syslog_message.h"
#include "kovalog.h"

namespace fuzz {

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

// The address as the AFP, SMB and permission-change entries pass it on: a
// mapped IPv4 address without its prefix, otherwise the text before a
// zone, kept to 255 bytes.
inline std::string normalized(const std::string &ip) {
    const std::string mapped = "::ffff:";
    if (ip.compare(0, mapped.size(), mapped) == 0)
        return ip.substr(mapped.size());
    const size_t zone = ip.find('%');
    return zone == std::string::npos ? ip : ip.substr(0, zone < 255 ? zone : 255);
}

// "<protocol>ip\tuser\tevent\tsize\tpath\tisDir", uncut.
inline std::string transferRecord(const Event &e) {
    return "<" + std::to_string(e.protocol) + ">" + e.ip + "\t" + e.user + "\t" + e.event + "\t" +
           std::to_string(e.size) + "\t" + e.path + "\t" + std::to_string(e.isDir);
}

// RFC 4648 with padding, by its table.
inline std::string base64(const std::string &bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k)
            group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (size_t k = 0; k < 4; ++k)
            out += k <= n ? alphabet[group >> (18 - 6 * k) & 63] : '=';
    }
    return out;
}

// The size text of syslog: signed bytes up to 1024, above that two
// decimals of the largest unit the size exceeds.
inline std::string sizeText(int64_t size) {
    constexpr int64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
    char text[64];
    if (size > kGiB)
        std::snprintf(text, sizeof text, "%.2f GB", static_cast<double>(size) / kGiB);
    else if (size > kMiB)
        std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(size) / kMiB);
    else if (size > kKiB)
        std::snprintf(text, sizeof text, "%.2f KB", static_cast<double>(size) / kKiB);
    else
        std::snprintf(text, sizeof text, "%lld Bytes", static_cast<long long>(size));
    return text;
}

inline std::string shownSize(const Event &e) {
    return e.isDir ? "NA" : sizeText(static_cast<int64_t>(e.size));
}

inline const char *kind(const Event &e) { return e.isDir ? "Folder" : "File"; }

// The message text, the values as they are, cut at the header's limit.
inline std::string syslogText(const Event &e) {
    const std::string text = "Event: " + e.event + ", Path: " + e.path +
                             ", File/Folder: " + kind(e) + ", Size: " + shownSize(e) +
                             ", User: " + e.user + ", IP: " + e.ip;
    return text.substr(0, KOVALOG_MAX_MESSAGE_BYTES);
}

// The structured-data element, whole: every value from the caller escaped.
inline std::string structuredData(const Event &e) {
    using harness::escapeParamValue;
    return std::string("[kovalog@32473 kovatype=\"") + protocolTag(e.protocol) + "\" ip=\"" +
           escapeParamValue(e.ip) + "\" luser=\"" + escapeParamValue(e.user) + "\" event=\"" +
           escapeParamValue(e.event) + "\" isdir=\"" + kind(e) + "\" fsize=\"" + shownSize(e) +
           "\" fname=\"" + escapeParamValue(e.path) + "\"]";
}

}  // namespace fuzz

#endif
