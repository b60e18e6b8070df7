#include "fileoperationlogxfer/syslog_message.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>

#include "common/bounded_text.h"
#include "common/export.h"
#include "common/protocol_names.h"
#include "fileoperationlogxfer/local_timestamp.h"
#include "fileoperationlogxfer/syslog_format.h"
#include "fileoperationlogxfer/unit_name.h"

namespace kovalog::xfer {

SyslogMessage::~SyslogMessage() { std::free(element_); }

bool SyslogMessage::compose(const char *ip, const char *user, const char *event, uint64_t size,
                            const char *path, int isDir, int protocol) noexcept {
    record_.form = GetSyslogFormat();
    record_.facility = 1;
    record_.severity = 6;

    writeLocalTimestamp(timestamp_, sizeof timestamp_);
    record_.timestamp = timestamp_;

    hostname_[0] = '\0';
    if (gethostname(hostname_, sizeof hostname_) < 0) {
        syslog(LOG_ERR, "%s (%d) gethostname get error.", kUnitName, __LINE__);
        return false;
    }
    hostname_[sizeof hostname_ - 1] = '\0';
    record_.hostname = hostname_;

    const char *name = protocolName(protocol);
    if (name == nullptr) {
        syslog(LOG_ERR, "%s (%d) TagGet get error.", kUnitName, __LINE__);
        return false;
    }
    BoundedText(tag_, sizeof tag_).text(name).finish();
    record_.tag = tag_;

    const char *kind = isDir ? "Folder" : "File";
    const char *sizeText = "NA";
    sizeText_[0] = '\0';
    if (!isDir) {
        // Shown signed: sizes from 2^63 up appear as negative byte counts.
        ConvertFileSize(static_cast<int64_t>(size), sizeText_, sizeof sizeText_);
        sizeText = sizeText_;
    }

    // "Event: %s, Path: %s, File/Folder: %s, Size: %s, User: %s, IP: %s",
    // cut at 1023 bytes; the values unescaped.
    BoundedText(message_, sizeof message_)
        .text("Event: ")
        .text(event)
        .text(", Path: ")
        .text(path)
        .text(", File/Folder: ")
        .text(kind)
        .text(", Size: ")
        .text(sizeText)
        .text(", User: ")
        .text(user)
        .text(", IP: ")
        .text(ip)
        .finish();
    record_.message = message_;

    if (record_.form == 2)
        element_ = BuildStructuredData(tag_, event, path, isDir, sizeText_, user, ip);
    record_.structuredData = element_;
    return true;
}

int SyslogMessage::writeTo(int fd) const noexcept {
    if (KOVASyslogSocketWrite(fd, &record_) < 0) {
        syslog(LOG_ERR, "Fail to write socket");
        return -1;
    }
    return 0;
}

}  // namespace kovalog::xfer
