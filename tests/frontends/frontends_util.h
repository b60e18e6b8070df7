// What the front-end tests share: address texts the library cannot write to,
// and the checks that nothing left the process.
#ifndef FRONTENDS_UTIL_H
#define FRONTENDS_UTIL_H

#include "harness/harness.h"

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace frontends {

using namespace std::chrono_literals;

// A copy of a text that ends on the last byte of a read-only page, with an
// inaccessible page behind it: writing to it, or reading past its NUL onto
// the next page, kills the test.
class ReadOnlyText {
public:
    explicit ReadOnlyText(std::string_view text) : size_(text.size() + 1) {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *m =
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED || size_ > page_)
            std::abort();
        base_ = static_cast<char *>(m);
        char *at = base_ + page_ - size_;
        std::memcpy(at, text.data(), text.size());
        at[text.size()] = '\0';
        if (mprotect(base_, page_, PROT_READ) != 0 ||
            mprotect(base_ + page_, page_, PROT_NONE) != 0)
            std::abort();
        text_ = at;
        original_.assign(at, size_);
    }
    ~ReadOnlyText() { munmap(base_, 2 * page_); }
    ReadOnlyText(const ReadOnlyText &) = delete;
    ReadOnlyText &operator=(const ReadOnlyText &) = delete;

    const char *get() const { return text_; }
    bool unchanged() const { return std::string_view(text_, size_) == original_; }

private:
    size_t page_ = 0;
    size_t size_;
    char *base_ = nullptr;
    const char *text_ = nullptr;
    std::string original_;
};

// Bytes the platform's writer put on a syslog connection: it is the only
// road to the syslog socket, so 0 means nothing was forwarded.
inline long syslogWrites() {
    return harness::callCount(harness::Call::Writev, harness::Caller::Kovasdk) +
           harness::callCount(harness::Call::Write, harness::Caller::Kovasdk);
}

// The core's rejection: "fileoperationlogxfer (LINE) Bad parameter." at LOG_ERR.
inline bool isCoreRejection(const harness::SyslogRecord &r) {
    constexpr std::string_view head = "fileoperationlogxfer (", tail = ") Bad parameter.";
    const std::string &t = r.text;
    if (r.level != LOG_ERR || t.size() <= head.size() + tail.size())
        return false;
    if (t.compare(0, head.size(), head) != 0 ||
        t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    std::string_view line(t.data() + head.size(), t.size() - head.size() - tail.size());
    return line.find_first_not_of("0123456789") == std::string_view::npos;
}

// text is head, a line number, then tail.
inline bool matchesWithLine(std::string_view text, std::string_view head, std::string_view tail) {
    if (text.size() <= head.size() + tail.size())
        return false;
    if (text.substr(0, head.size()) != head || text.substr(text.size() - tail.size()) != tail)
        return false;
    std::string_view line = text.substr(head.size(), text.size() - head.size() - tail.size());
    return line.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace frontends

#endif
