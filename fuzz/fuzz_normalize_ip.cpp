// NormalizeIP on any text: the mapped prefix is skipped in place, a zone is
// cut into the copy (at most 255 bytes kept), anything else is the caller's
// text itself, and the caller's text never changes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/normalize_ip.h"
#include "fuzz_input.h"

using kovalog::AddressCopy;
using kovalog::NormalizeIP;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input input(data, size);
    const std::string ip = input.text();
    const std::string before = ip;
    AddressCopy copy;
    std::memset(copy.text, 0x5a, sizeof copy.text);
    const char *result = NormalizeIP(ip.c_str(), copy);

    if (ip.rfind("::ffff:", 0) == 0) {
        if (result != ip.c_str() + 7)
            std::abort();
    } else if (ip.find('%') == std::string::npos) {
        if (result != ip.c_str())
            std::abort();
    } else {
        std::string expected = ip.substr(0, ip.find('%'));
        if (expected.size() > sizeof copy.text - 1)
            expected.resize(sizeof copy.text - 1);
        if (result != copy.text || expected != result)
            std::abort();
    }
    if (ip != before)
        std::abort();
    if (NormalizeIP(nullptr, copy) != nullptr)
        std::abort();
    return 0;
}
