// The stand-in's two configuration readers on any file contents: a value
// always fits its buffer and is NUL-terminated, nothing is written beyond
// it, a section read gives a usable hash, and nothing leaks (LeakSanitizer).
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kovacore.h"

namespace {

std::string filePath;

void writeFile(const uint8_t *data, size_t size) {
    const int fd = ::open(filePath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char name[] = "/tmp/kvfuzz.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        std::abort();
    ::close(fd);
    filePath = name;
    std::atexit([] { ::unlink(filePath.c_str()); });
    return 0;
}

// Input: value size, key, section, then the file's contents.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const int valueSize = 1 + input.number<uint16_t>() % 2048;
    const std::string key = input.text();
    const std::string section = input.text();
    // What the arguments left is the file.
    const size_t argumentBytes = 2 + key.size() + 1 + section.size() + 1;
    const size_t fileStart = argumentBytes < size ? argumentBytes : size;
    writeFile(data + fileStart, size - fileStart);

    constexpr size_t kCanary = 32;
    std::vector<char> value(static_cast<size_t>(valueSize) + kCanary, '\x5a');
    const int got = KOLIBFileGetKeyValue(filePath.c_str(), key.c_str(), value.data(), valueSize, 0);
    for (size_t i = static_cast<size_t>(valueSize); i < value.size(); ++i)
        if (value[i] != '\x5a')
            std::abort();
    if (got > 0 && std::memchr(value.data(), '\0', static_cast<size_t>(valueSize)) == nullptr)
        std::abort();

    KOLIBSzHash *hash = KOLIBSzHashAlloc(512);
    if (hash == nullptr)
        std::abort();
    if (KOLIBFileGetSection(filePath.c_str(), section.c_str(), &hash) > 0) {
        if (hash == nullptr)
            std::abort();
        const char *v = KOLIBSzHashGetValue(hash, key.c_str());
        if (v != nullptr)
            (void)std::strlen(v);
    }
    KOLIBSzHashFree(hash);
    return 0;
}
