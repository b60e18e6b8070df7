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

// Collects, byte by byte, the value of a matching line that a chunk cuts,
// into the caller's buffer. Bytes past the buffer are only counted: the
// trailing CR and the quotes may still bring the value within bounds.
class ValueCollector {
public:
    ValueCollector(char *value, size_t size) : value_(value), size_(size) {}

    void add(char c) {
        if (length_ < size_)
            value_[length_] = c;
        if (length_ == 0)
            first_ = c;
        beforeLast_ = last_;
        last_ = c;
        ++length_;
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

// The value of a matching line held whole in the chunk: its bytes after
// the '=' up to the line's end, with the rules of ValueCollector::finish.
int copyValue(const char *from, size_t length, char *value, size_t size) {
    if (length > 0 && from[length - 1] == '\r')
        --length;
    if (length >= 2 && from[0] == '"' && from[length - 1] == '"') {
        ++from;
        length -= 2;
    }
    if (length > size - 1)
        return failWith(ERANGE, value);
    memcpy(value, from, length);
    value[length] = '\0';
    return 1;
}

}  // namespace

KOVA_EXPORT int KOLIBFileGetKeyValue(const char *path, const char *key, char *value, int valueSize,
                                     int flags) {
    if (!path || !key || !value || !key[0] || valueSize < 1 || flags != 0)
        return failWith(EINVAL, valueSize >= 1 ? value : nullptr);

    kova::FileReader file(path);
    if (!file.isOpen())
        return failWith(errno, value);

    enum class State { LineStart, Key, Skip, Value };
    State state = State::LineStart;
    const size_t keyLength = strlen(key);
    // A line's key is the text before its first '=': one with '=' in it
    // never matches.
    const bool keyHasEquals = memchr(key, '=', keyLength) != nullptr;
    size_t matched = 0;
    ValueCollector collector(value, static_cast<size_t>(valueSize));

    char chunk[kChunkSize];
    for (;;) {
        const ssize_t got = file.read(chunk, sizeof chunk);
        if (got < 0)
            return failWith(errno, value);
        if (got == 0)
            break;
        for (ssize_t i = 0; i < got; ++i) {
            if (state == State::LineStart) {
                // A whole line in the chunk is taken in one go: the reader
                // runs at every syslog event, and byte-wise it costs more
                // than the system calls around it. A line cut by the chunk's
                // end goes through the states below.
                const char *start = chunk + i;
                const auto *end =
                    static_cast<const char *>(memchr(start, '\n', static_cast<size_t>(got - i)));
                if (end != nullptr) {
                    const auto length = static_cast<size_t>(end - start);
                    i += static_cast<ssize_t>(length);
                    // A key without '=' matches where its text and then
                    // '=' start the line: that '=' is the line's first.
                    if (keyHasEquals || length <= keyLength || start[keyLength] != '=' ||
                        start[0] == '#' || memcmp(start, key, keyLength) != 0)
                        continue;
                    const char *equals = start + keyLength;
                    return copyValue(equals + 1, static_cast<size_t>(end - equals - 1), value,
                                     static_cast<size_t>(valueSize));
                }
            }
            const char c = chunk[i];
            switch (state) {
            case State::LineStart:
                if (c == '\n')
                    break;
                if (c == '#') {
                    state = State::Skip;
                    break;
                }
                state = State::Key;
                matched = 0;
                [[fallthrough]];
            case State::Key:
                if (c == '\n')
                    state = State::LineStart;
                else if (c == '=')
                    state = matched == keyLength ? State::Value : State::Skip;
                else if (matched < keyLength && key[matched] == c)
                    ++matched;
                else
                    state = State::Skip;
                break;
            case State::Skip:
                if (c == '\n')
                    state = State::LineStart;
                break;
            case State::Value:
                if (c == '\n')
                    return collector.finish() < 0 ? failWith(ERANGE, value) : 1;
                collector.add(c);
                break;
            }
        }
    }
    if (state == State::Value)
        return collector.finish() < 0 ? failWith(ERANGE, value) : 1;
    return failWith(ENODATA, value);
}
