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
// The most a decoder buffers: one frame of that size and its length.
inline constexpr std::size_t kMaxDecoderBuffer = kMaxSyslogMessage + 12;

class SyslogFrameDecoder {
public:
    // message, and a note when it was not framed as it should be.
    using Sink = std::function<void(std::string_view message, std::string_view note)>;

    explicit SyslogFrameDecoder(Sink sink) : sink_(std::move(sink)) {}

    // At most room() bytes at a time.
    void feed(std::string_view bytes);
    // The peer closed: whatever is left is a message too.
    void finish();
    // The daemon closes the connection (why: "closed by kovalogd (...)"):
    // whatever is left is a message with a note that says so.
    void abandon(std::string_view why);

    // What the next feed may take: the buffer stays within kMaxDecoderBuffer.
    std::size_t room() const { return kMaxDecoderBuffer - buffer_.size(); }
    // The memory the buffer holds.
    std::size_t held() const { return buffer_.capacity(); }

private:
    bool takeOne();
    void emit(std::size_t length, std::size_t skip, std::string_view note = {});
    // Emits what is left; closedBy set when the daemon, not the peer, ends it.
    void emitRest(std::string_view closedBy);

    Sink sink_;
    std::string buffer_;
    std::size_t start_ = 0;       // first unread byte of buffer_
    std::size_t discarding_ = 0;  // bytes of an oversize frame still to drop
};

}  // namespace kovalogd

#endif
