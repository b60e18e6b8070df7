#ifndef KOVALOG_SYSLOG_SYSLOG_MESSAGE_H
#define KOVALOG_SYSLOG_SYSLOG_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#include "common/event_texts.h"
#include "kovasdk.h"

namespace kovalog::xfer {

// The texts of one syslog message and the record that points into them.
// Lives on the stack of one call; only the structured-data element is on
// the heap, and it is freed with the message.
class SyslogMessage {
public:
    SyslogMessage() = default;
    ~SyslogMessage();
    SyslogMessage(const SyslogMessage &) = delete;
    SyslogMessage &operator=(const SyslogMessage &) = delete;

    // Composes the message of one event. False, after a message saying why,
    // when there is nothing to send.
    bool compose(const EventTexts &texts, uint64_t size, int isDir, int protocol) noexcept;

    // Hands the message to the platform writer on fd: 0, or -1 logged, with
    // the writer's errno.
    int writeTo(int fd) const noexcept;

    // At most the bytes of the frame that the platform writer makes of the
    // message: every text at its buffer's size, the element as it is, and
    // room for the writer's own framing.
    size_t frameBytesAtMost() const noexcept;

private:
    static constexpr int kTextSize = 1024;
    static constexpr int kSizeTextSize = 32;

    char timestamp_[kTextSize];
    char hostname_[kTextSize];
    char sizeText_[kSizeTextSize];
    char message_[kTextSize];
    SyslogXferMessage record_{};
    char *element_ = nullptr;
};

}  // namespace kovalog::xfer

#endif
