// Splits a fuzzer's bytes into the arguments of one call.
#ifndef KOVALOG_FUZZ_INPUT_H
#define KOVALOG_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace fuzz {

class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    // Bytes up to the next 0x00 separator (or the end): a C text of any
    // content but NUL.
    std::string text() {
        std::string out;
        while (at_ < size_ && data_[at_] != 0)
            out += static_cast<char>(data_[at_++]);
        if (at_ < size_)
            ++at_;
        return out;
    }
    // Every byte left, NULs included.
    std::string rest() {
        std::string out(reinterpret_cast<const char *>(data_) + at_, size_ - at_);
        at_ = size_;
        return out;
    }
    template <typename T>
    T number() {
        T value{};
        const size_t n = size_ - at_ < sizeof value ? size_ - at_ : sizeof value;
        std::memcpy(&value, data_ + at_, n);
        at_ += n;
        return value;
    }
    bool empty() const { return at_ >= size_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz

#endif
