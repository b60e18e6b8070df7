#include "syslog/syslog_message.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/bounded_text.h"
#include "common/errno_guard.h"
#include "common/export.h"
#include "common/protocol_table.h"
#include "common/unit_names.h"
#include "syslog/convert_file_size.h"
#include "syslog/local_timestamp.h"
#include "syslog/structured_data.h"
#include "syslog/syslog_format.h"

namespace kovalog::xfer {

SyslogMessage::~SyslogMessage() { std::free(element_); }

bool SyslogMessage::compose(const EventTexts &texts, uint64_t size, int isDir,
                            int protocol) noexcept {
    record_.form = GetSyslogFormat();
    // The writer takes the facility's number, not LOG_USER's shifted code.
    record_.facility = LOG_FAC(LOG_USER);
    record_.severity = LOG_INFO;

    writeLocalTimestamp(timestamp_, sizeof timestamp_);
    record_.timestamp = timestamp_;

    hostname_[0] = '\0';
    if (gethostname(hostname_, sizeof hostname_) < 0) {
        syslog(LOG_ERR, "%s (%d) gethostname get error.", kUnitName, __LINE__);
        return false;
    }
    hostname_[sizeof hostname_ - 1] = '\0';
    record_.hostname = hostname_;

    const char *tag = protocolName(protocol);
    if (tag == nullptr) {
        syslog(LOG_ERR, "%s (%d) TagGet get error.", kUnitName, __LINE__);
        return false;
    }
    record_.tag = tag;

    std::string_view kind = "File", sizeText = "NA";
    sizeText_[0] = '\0';
    if (isDir) {
        kind = "Folder";
    } else {
        // Shown signed: sizes from 2^63 up appear as negative byte counts.
        sizeText = std::string_view(
            sizeText_, writeFileSize(static_cast<int64_t>(size), sizeText_, sizeof sizeText_));
    }

    // "Event: %s, Path: %s, File/Folder: %s, Size: %s, User: %s, IP: %s",
    // cut at 1023 bytes; the values unescaped.
    static_assert(sizeof message_ == KOVALOG_MAX_MESSAGE_BYTES + 1, "the header states the cut");
    BoundedText(message_, sizeof message_)
        .text("Event: ")
        .text(texts.event)
        .text(", Path: ")
        .text(texts.path)
        .text(", File/Folder: ")
        .text(kind)
        .text(", Size: ")
        .text(sizeText)
        .text(", User: ")
        .text(texts.user)
        .text(", IP: ")
        .text(texts.ip)
        .finish();
    record_.message = message_;

    // The caller's own texts (null ones stay null).
    if (record_.form == SYSLOG_FORM_IETF)
        element_ = BuildStructuredData(tag, texts.event.data(), texts.path.data(), isDir, sizeText_,
                                       texts.user.data(), texts.ip.data());
    record_.structuredData = element_;
    return true;
}

int SyslogMessage::writeTo(int fd) const noexcept {
    if (KOVASyslogSocketWrite(fd, &record_) < 0) {
        // The writer's errno tells the caller whether the connection is still fit.
        const ErrnoGuard writerError;
        syslog(LOG_ERR, "Fail to write socket");
        return -1;
    }
    return 0;
}

size_t SyslogMessage::frameBytesAtMost() const noexcept {
    // The length prefix, PRI, version, zone offset, PROCID, MSGID and the
    // separators, with room to spare.
    constexpr size_t kWriterFraming = 512;
    return kWriterFraming + sizeof timestamp_ + sizeof hostname_ + sizeof message_ +
           std::strlen(record_.tag) + (element_ != nullptr ? std::strlen(element_) : 0);
}

}  // namespace kovalog::xfer
