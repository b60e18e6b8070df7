// The directory that stands in for "/" while the benchmarks run: the
// redirector (libkovaroot.so) moves the library's fixed paths under it.
#ifndef KOVALOG_BENCH_BENCH_ROOT_H
#define KOVALOG_BENCH_BENCH_ROOT_H

#include <string>
#include <string_view>

#include "common/fixed_path_names.h"

namespace bench {

// Fixed paths the library reaches. The benchmarks' floors name them too, so
// that their calls pass through the redirector just as the library's do.
inline constexpr auto &kDaemonPath = kovalog::kLogDaemonPath;
inline constexpr auto &kSyslogPath = kovalog::kSyslogPath;
inline constexpr auto &kClientConfPath = kovalog::kClientConfPath;
inline constexpr auto &kLevelConfPath = kovalog::kLevelConfPath;

// Made under /tmp with a short name (a socket path holds 107 bytes), set as
// KOVALOG_ROOT, and removed with everything in it at destruction.
class BenchRoot {
public:
    BenchRoot();
    ~BenchRoot();
    BenchRoot(const BenchRoot &) = delete;
    BenchRoot &operator=(const BenchRoot &) = delete;

    const std::string &path() const { return path_; }
    // Where a fixed path lands under the root.
    std::string under(std::string_view fixedPath) const;
    // Replaces the file at the fixed path (through a rename, so that a
    // reader never sees it half written).
    void writeFile(std::string_view fixedPath, std::string_view text) const;

private:
    std::string path_;
};

}  // namespace bench

#endif
