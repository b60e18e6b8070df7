/*
 * The key/value file reader: one "key=value" per line, no sections.
 *
 * - A line whose first byte is '#' is a comment; a line without '=' (a blank
 *   one too) is ignored.
 * - The key is the exact text before the first '='; the value is everything
 *   after it to the end of the line, with one trailing CR removed and nothing
 *   trimmed. A value that starts and ends with '"' gives the text between.
 * - The first matching line wins; reading stops there.
 * - Results: 1 when the value was copied (NUL-terminated); 0 with errno
 *   ENODATA when no line has the key; -1 with errno from open/read when the
 *   file cannot be read, EISDIR, EINVAL or EFBIG when it is a directory,
 *   not a regular file or longer than 1 MiB (file_reader.h), ERANGE when
 *   the value does not fit valueSize (it is never cut), EINVAL for a null
 *   text, an empty key, valueSize < 1 or flags other than 0. value is
 *   emptied whenever the result is not 1.
 * - Each call reads the file anew through a 4 KiB stack buffer, a line at a
 *   time across reads: no heap, no stdio.
 */
#include <errno.h>
#include <string.h>

#include "kovacore.h"
#include "kovacore/file_reader.h"
#include "standin_export.h"

namespace {

constexpr size_t kChunkSize = 4096;

// Collects the value of the matching line, piece by piece as the chunks
// bring it, into the caller's buffer. Bytes past the buffer are only
// counted: the trailing CR and the quotes may still bring the value within
// bounds.
class ValueCollector {
public:
    ValueCollector(char *value, size_t size) : value_(value), size_(size) {}

    void add(const char *piece, size_t length) {
        if (length == 0)
            return;
        if (length_ < size_)
            memcpy(value_ + length_, piece, length < size_ - length_ ? length : size_ - length_);
        if (length_ == 0)
            first_ = piece[0];
        beforeLast_ = length >= 2 ? piece[length - 2] : last_;
        last_ = piece[length - 1];
        length_ += length;
    }

    // The final value's length, or -1 when it does not fit.
    long finish() {
        size_t length = length_;
        char last = last_;
        if (length > 0 && last == '\r') {
            --length;
            last = beforeLast_;
        }
        size_t from = 0;
        if (length >= 2 && first_ == '"' && last == '"') {
            from = 1;
            length -= 2;
        }
        if (length > size_ - 1)
            return -1;
        // The bytes kept end at from + length <= size_: all were stored.
        memmove(value_, value_ + from, length);
        value_[length] = '\0';
        return static_cast<long>(length);
    }

private:
    char *value_;
    size_t size_;
    size_t length_ = 0;
    char first_ = 0, last_ = 0, beforeLast_ = 0;
};

int failWith(int error, char *value) {
    if (value)
        value[0] = '\0';
    errno = error;
    return error == ENODATA ? 0 : -1;
}

}  // namespace

KOVA_EXPORT int KOLIBFileGetKeyValue(const char *path, const char *key, char *value, int valueSize,
                                     int flags) {
    if (!path || !key || !value || !key[0] || valueSize < 1 || flags != 0)
        return failWith(EINVAL, valueSize >= 1 ? value : nullptr);

    kova::FileReader file(path);
    if (!file.isOpen())
        return failWith(errno, value);

    const size_t keyLength = strlen(key);
    // A line's key is the text before its first '=': one with '=' in it
    // never matches.
    const bool keyHasEquals = memchr(key, '=', keyLength) != nullptr;
    ValueCollector collector(value, static_cast<size_t>(valueSize));

    // A line is taken a piece at a time: up to its newline, or to the end
    // of the chunk when the chunk cuts it.
    enum class State { LineStart, Key, Skip, Value };
    State state = State::LineStart;
    size_t matched = 0;
    char chunk[kChunkSize];
    for (;;) {
        const ssize_t got = file.read(chunk, sizeof chunk);
        if (got < 0)
            return failWith(errno, value);
        if (got == 0)
            break;
        const char *at = chunk;
        const char *const end = chunk + got;
        while (at < end) {
            const auto *newline =
                static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(end - at)));
            const char *pieceEnd = newline ? newline : end;
            if (state == State::LineStart && at < pieceEnd) {
                state = *at == '#' || keyHasEquals ? State::Skip : State::Key;
                matched = 0;
            }
            if (state == State::Key) {
                const size_t length = static_cast<size_t>(pieceEnd - at);
                const size_t compared = keyLength - matched < length ? keyLength - matched : length;
                if (memcmp(at, key + matched, compared) != 0) {
                    state = State::Skip;
                } else {
                    matched += compared;
                    at += compared;
                    // The key's text followed by '=': that '=' is the
                    // line's first, as the key holds none.
                    if (matched == keyLength && at < pieceEnd) {
                        state = *at == '=' ? State::Value : State::Skip;
                        ++at;
                    }
                }
            }
            if (state == State::Value)
                collector.add(at, static_cast<size_t>(pieceEnd - at));
            if (newline == nullptr)
                break;
            if (state == State::Value)
                return collector.finish() < 0 ? failWith(ERANGE, value) : 1;
            state = State::LineStart;
            at = newline + 1;
        }
    }
    if (state == State::Value)
        return collector.finish() < 0 ? failWith(ERANGE, value) : 1;
    return failWith(ENODATA, value);
}
