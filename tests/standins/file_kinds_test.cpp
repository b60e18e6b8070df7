// What the two file readers make of a path that is no configuration file: a
// FIFO, a device, a directory, a file past the size bound, a file that reads
// without end. Each call must come back at once with its failure; a host
// calls the readers inside its own calls.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kovacore.h"
#include "kovacore/file_reader.h"
#include "temp_dir.h"

namespace {

struct Outcome {
    int result;
    int error;  // errno, when result is not 1
    bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
    return os << o.result << " (errno " << o.error << ")";
}

// Both readers look for the same setting: write=1, in the section SmbGate.
Outcome readKeyValue(const std::string &path) {
    char value[64] = "?";
    errno = 0;
    const int result = KOLIBFileGetKeyValue(path.c_str(), "write", value, sizeof value, 0);
    const int error = errno;
    EXPECT_STREQ(value, result == 1 ? "1" : "");
    return {result, result == 1 ? 0 : error};
}

Outcome readSection(const std::string &path) {
    KOLIBSzHash *hash = nullptr;
    errno = 0;
    const int result = KOLIBFileGetSection(path.c_str(), "SmbGate", &hash);
    const int error = errno;
    if (result == 1)
        EXPECT_STREQ(KOLIBSzHashGetValue(hash, "write"), "1");
    else
        EXPECT_EQ(hash, nullptr);
    KOLIBSzHashFree(hash);
    return {result, result == 1 ? 0 : error};
}

// The setting, padded with comment lines (each shorter than the INI
// parser's line) to exactly size bytes.
std::string configurationOf(size_t size) {
    std::string text = "[SmbGate]\nwrite=1\n";
    while (text.size() < size) {
        const size_t line = std::min<size_t>(100, size - text.size());
        text += line == 1 ? std::string("\n") : "#" + std::string(line - 2, 'x') + "\n";
    }
    return text;
}

constexpr auto kBound = static_cast<size_t>(kova::kMaxFileSize);

using MakePath = std::function<std::string(const TempDir &)>;

struct KindCase {
    const char *name;
    MakePath make;  // the path to read
    Outcome keyValue, section;
};

// "conf" in the directory, made by make (mkfifo, symlink, mkdir).
MakePath madeBy(std::function<int(const TempDir &, const char *)> make) {
    return [make](const TempDir &dir) {
        const std::string path = dir.path() + "/conf";
        EXPECT_EQ(make(dir, path.c_str()), 0) << path;
        return path;
    };
}

MakePath fileOf(size_t size) {
    return [size](const TempDir &dir) { return dir.write("conf", configurationOf(size)); };
}

TEST(FileKinds, OnlyARegularFileWithinTheBoundIsRead) {
    const KindCase cases[] = {
        {"FIFO without a writer",
         madeBy([](const TempDir &, const char *path) { return mkfifo(path, 0600); }),
         {-1, EINVAL},
         {-1, EINVAL}},
        {"link to /dev/zero",
         madeBy([](const TempDir &, const char *path) { return symlink("/dev/zero", path); }),
         {-1, EINVAL},
         {-1, EINVAL}},
        {"directory",
         madeBy([](const TempDir &, const char *path) { return mkdir(path, 0700); }),
         {-1, EISDIR},
         {-1, EISDIR}},
        {"link to a regular file",
         madeBy([](const TempDir &dir, const char *path) {
             return symlink(dir.write("real.conf", configurationOf(0)).c_str(), path);
         }),
         {1, 0},
         {1, 0}},
        {"bound - 1 bytes", fileOf(kBound - 1), {1, 0}, {1, 0}},
        {"bound bytes", fileOf(kBound), {1, 0}, {1, 0}},
        {"bound + 1 bytes", fileOf(kBound + 1), {-1, EFBIG}, {-1, EFBIG}},
        // A regular file whose size says 0 and that reads on for gigabytes:
        // the key reader stops at the bound; the section reader stops
        // sooner, at its first line, longer than the parser takes.
        {"file that reads without end",
         [](const TempDir &) { return "/proc/self/pagemap"; },
         {-1, EFBIG},
         {-1, EBADMSG}},
    };
    for (const KindCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = c.make(dir);
        EXPECT_EQ(readKeyValue(path), c.keyValue);
        EXPECT_EQ(readSection(path), c.section);
    }
}

}  // namespace
