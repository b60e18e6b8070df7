// Sends COUNT transfer records through the library's own daemon channel, as
// fast as it takes them (or one every PAUSE microseconds), and prints how
// many it handed over. Run under kovaroot so that they reach a test's daemon.
#include <kovalog.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s COUNT TAG [PAUSE_MICROSECONDS]\n", argv[0]);
        return 2;
    }
    const long count = std::atol(argv[1]);
    const char *tag = argv[2];
    const long pause = argc > 3 ? std::atol(argv[3]) : 0;
    long handedOver = 0;
    char record[256];
    for (long i = 0; i < count; ++i) {
        // size carries the sequence number, user the sender.
        const int length = std::snprintf(record, sizeof record,
                                         "<1>127.0.0.1\t%s\tupload\t%ld\t/burst/%s/%ld\t0", tag,
                                         i, tag, i);
        if (XferLogSend(record, static_cast<size_t>(length)) == 0) ++handedOver;
        if (pause > 0) {
            const timespec wait{0, pause * 1000};
            nanosleep(&wait, nullptr);
        }
    }
    std::printf("%ld\n", handedOver);
    return handedOver == count ? 0 : 1;
}
