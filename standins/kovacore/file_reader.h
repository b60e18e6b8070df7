/* Buffered reading of a configuration file through open/read/close, for the readers. */
#ifndef KOVA_STANDIN_FILE_READER_H
#define KOVA_STANDIN_FILE_READER_H

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kova {

// The most a reader takes of a file: a configuration file is a few hundred
// bytes, and anything longer is not one (a log linked in its place, a file
// that grows while it is read). The readers run inside the host's calls,
// and must never keep them reading.
inline constexpr off_t kMaxFileSize = 1024 * 1024;

// Owns the descriptor; closing keeps the caller's errno.
//
// Only a regular file is read. It is opened without blocking (a FIFO
// without a writer would hold open for ever) and without taking it as a
// controlling terminal, then checked: EISDIR for a directory, EINVAL for
// anything else that is not a regular file (a FIFO, a device), EFBIG for
// one longer than kMaxFileSize, or one that grows past it while it is read.
class FileReader {
public:
    explicit FileReader(const char *path)
        : fd_(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)) {
        if (fd_ < 0)
            return;
        struct stat status;
        int error = 0;
        if (fstat(fd_, &status) != 0)
            error = errno;
        else if (S_ISDIR(status.st_mode))
            error = EISDIR;
        else if (!S_ISREG(status.st_mode))
            error = EINVAL;
        else if (status.st_size > kMaxFileSize)
            error = EFBIG;
        if (error != 0) {
            close(fd_);
            fd_ = -1;
            errno = error;
        }
    }
    ~FileReader() {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
    }
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    // False with errno set when the file cannot be read.
    bool isOpen() const { return fd_ >= 0; }

    // Bytes read into buffer: 0 at the end of the file, -1 with errno set.
    ssize_t read(char *buffer, size_t size) {
        ssize_t got;
        do
            got = ::read(fd_, buffer, size);
        while (got < 0 && errno == EINTR);
        if (got > 0)
            taken_ += got;
        if (taken_ > kMaxFileSize) {
            errno = EFBIG;
            return -1;
        }
        return got;
    }

private:
    int fd_;
    off_t taken_ = 0;
};

}  // namespace kova

#endif
