// The arguments the logging entries reject: a null text, or an address that
// is not numeric. Every entry that takes the four texts runs every row.
#ifndef KOVALOG_TESTS_HARNESS_REJECTED_ARGUMENTS_H
#define KOVALOG_TESTS_HARNESS_REJECTED_ARGUMENTS_H

#include <ostream>
#include <vector>

namespace harness {

struct RejectedArguments {
    const char *name;
    const char *ip, *user, *event, *path;
};

inline void PrintTo(const RejectedArguments &v, std::ostream *os) { *os << v.name; }

inline const std::vector<RejectedArguments> kRejectedArguments = {
    {"NullIp", nullptr, "u1", "e1", "/a/b"},
    {"NullUser", "10.0.0.7", nullptr, "e1", "/a/b"},
    {"NullEvent", "10.0.0.7", "u1", nullptr, "/a/b"},
    {"NullPath", "10.0.0.7", "u1", "e1", nullptr},
    {"AllNull", nullptr, nullptr, nullptr, nullptr},
    {"NullPathWithBadAddress", "host", "u1", "e1", nullptr},
    {"EmptyIp", "", "u1", "e1", "/a/b"},
    {"ThreeParts", "10.0.0", "u1", "e1", "/a/b"},
    {"PartAbove255", "10.0.0.256", "u1", "e1", "/a/b"},
    {"LeadingBlank", " 10.0.0.7", "u1", "e1", "/a/b"},
    {"HostName", "fileserver.example", "u1", "e1", "/a/b"},
    {"ZoneSuffix", "fe80::1%eth0", "u1", "e1", "/a/b"},
};

}  // namespace harness

#endif
