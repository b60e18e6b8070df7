/* Buffered reading of a file through open/read/close, for the readers. */
#ifndef KOVA_STANDIN_FILE_READER_H
#define KOVA_STANDIN_FILE_READER_H

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace kova {

// Owns the descriptor; closing keeps the caller's errno.
class FileReader {
public:
    explicit FileReader(const char *path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
    ~FileReader()
    {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
    }
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    bool isOpen() const { return fd_ >= 0; }

    // Bytes read into buffer: 0 at the end of the file, -1 with errno set.
    ssize_t read(char *buffer, size_t size)
    {
        ssize_t got;
        do
            got = ::read(fd_, buffer, size);
        while (got < 0 && errno == EINTR);
        return got;
    }

private:
    int fd_;
};

}  // namespace kova

#endif
