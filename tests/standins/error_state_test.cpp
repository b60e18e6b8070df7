/*
 * Checks that the library's last error, a code, file and line, belongs to the thread that set it,
 * and that the file name is copied, cut at the front if too long.
 */
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kovacore.h"

namespace {

struct Error {
    int code;
    std::string file;
    int line;
    bool operator==(const Error &) const = default;
};

// A null name becomes "(null)", which keeps it distinct from an empty one.
Error current() {
    const char *file = KOLIBErrorGetFile();
    return {KOLIBErrGet(), file ? file : "(null)", KOLIBErrorGetLine()};
}

template <typename F>
Error inNewThread(F body) {
    Error seen{};
    std::thread([&] {
        body();
        // Must run inside the new thread, whose error state is the one wanted.
        seen = current();
    }).join();
    return seen;
}

TEST(ErrorState, IsKeptPerThread) {
    const Error none{0, "", 0};
    EXPECT_EQ(inNewThread([] {}), none);

    KOLIBErrSetEx(0x0D00, "main.cpp", 10);
    EXPECT_EQ(inNewThread([] {}), none);
    EXPECT_EQ(inNewThread([] { KOLIBErrSetEx(7, "other.cpp", 20); }), (Error{7, "other.cpp", 20}));
    EXPECT_EQ(current(), (Error{0x0D00, "main.cpp", 10}));
}

TEST(ErrorState, CopiesTheFileName) {
    EXPECT_EQ(inNewThread([] { KOLIBErrSetEx(1, nullptr, 2); }), (Error{1, "", 2}));

    std::string name = "src/smbxfer/perm.cpp";
    KOLIBErrSetEx(3, name.c_str(), 4);
    // Overwrites the characters in place, so a kept pointer would now show x's.
    name.assign(name.size(), 'x');
    EXPECT_EQ(current(), (Error{3, "src/smbxfer/perm.cpp", 4}));

    // A long name keeps its end, the part that says where.
    const std::string tail = "/smbxfer/perm.cpp";
    // At most 255 characters stay: 256 lose the first, 400 the first 145.
    for (size_t length : {254u, 255u, 256u, 400u}) {
        SCOPED_TRACE(length);
        const std::string path = std::string(length - tail.size(), 'd') + tail;
        KOLIBErrSetEx(5, path.c_str(), 6);
        const std::string kept = KOLIBErrorGetFile();
        EXPECT_EQ(kept, path.substr(path.size() - std::min<size_t>(path.size(), 255)));
    }
}

}  // namespace
