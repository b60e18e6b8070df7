// Sends COUNT transfer records through the library's own daemon channel, as
// fast as it takes them (or one every PAUSE microseconds), then prints how
// many it handed over and the sequence number of the last one. COUNT 0:
// until its standard input closes. Run under kovaroot so that the records
// reach a test's daemon.
#include <kovalog.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool inputClosed() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0)
        return false;
    char byte;
    return read(STDIN_FILENO, &byte, 1) <= 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s COUNT TAG [PAUSE_MICROSECONDS]\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[1]);
    const char *tag = argv[2];
    const long pause = argc > 3 ? std::atol(argv[3]) : 0;
    long sent = 0, handedOver = 0, last = -1;
    char record[256];
    for (long i = 0; count == 0 ? !inputClosed() : i < count; ++i) {
        // size carries the sequence number, user the sender.
        const int length =
            std::snprintf(record, sizeof record, "<1>127.0.0.1\t%s\tupload\t%ld\t/burst/%s/%ld\t0",
                          tag, i, tag, i);
        ++sent;
        if (XferLogSend(record, static_cast<size_t>(length)) == 0) {
            ++handedOver;
            last = i;
        }
        if (pause > 0) {
            const timespec wait{0, pause * 1000};
            nanosleep(&wait, nullptr);
        }
    }
    std::printf("%ld %ld\n", handedOver, last);
    return handedOver == sent ? 0 : 1;
}
