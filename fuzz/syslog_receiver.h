// The syslog side of the entries fuzzer: a stream listener that takes
// every connection the library makes (one per SyslogSend, FTP's one that
// stays open) and hands out the frames each call wrote.
#ifndef KOVALOG_FUZZ_SYSLOG_RECEIVER_H
#define KOVALOG_FUZZ_SYSLOG_RECEIVER_H

#include <string>
#include <vector>

namespace fuzz {

class SyslogReceiver {
public:
    // Takes over fd, a listening stream socket.
    void listenOn(int fd) { listenFd_ = fd; }

    // Every frame that arrived since the last call, in order per connection.
    // The library writes before it returns, so a call's frames are in the
    // socket buffers by then; only when fewer than expected are there, or
    // one is still incomplete, does this wait, a bounded time. Aborts on a
    // bad length prefix, and on a frame still incomplete after the wait or
    // cut off by the end of its connection.
    std::vector<std::string> frames(size_t expected);

private:
    struct Client {
        int fd;
        std::string pending;
    };
    void acceptAll();
    void readAll(std::vector<std::string> &frames);
    void waitForMore();

    int listenFd_ = -1;
    std::vector<Client> clients_;
};

}  // namespace fuzz

#endif
