// Splits one syslog stream connection into messages: RFC 6587 octet counting
// ("LEN SP MSG"), or LF-terminated messages as older senders write them. The
// framing is told apart per message, as real daemons do.
#ifndef KOVALOGD_SYSLOG_FRAME_DECODER_H
#define KOVALOGD_SYSLOG_FRAME_DECODER_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kovalogd {

// Far above what the library writes; a longer frame is kept up to here.
inline constexpr std::size_t kMaxSyslogMessage = 1 << 20;

class SyslogFrameDecoder {
public:
    // message, and a note when it was not framed as it should be.
    using Sink = std::function<void(std::string_view message, std::string_view note)>;

    explicit SyslogFrameDecoder(Sink sink) : sink_(std::move(sink)) {}

    void feed(std::string_view bytes);
    // The peer closed: whatever is left is a message too.
    void finish();

private:
    bool takeOne();
    void emit(std::size_t length, std::size_t skip, std::string_view note = {});

    Sink sink_;
    std::string buffer_;
    std::size_t start_ = 0;        // first unread byte of buffer_
    std::size_t discarding_ = 0;   // bytes of an oversize frame still to drop
};

}  // namespace kovalogd

#endif
