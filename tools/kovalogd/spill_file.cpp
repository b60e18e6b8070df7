#include "spill_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>

#include "diagnostics.h"
#include "control_escapes.h"
#include "unix_socket_binding.h"

namespace kovalogd {

std::string spillPathOf(const std::string &database) { return database + ".spill"; }

std::string spillLine(const Received &item) {
    const char *kind = item.channel == Channel::Transfer ? "transfer"
                       : item.channel == Channel::Syslog ? "syslog"
                                                         : "diagnostic";
    const Sender &sender = item.sender;
    const std::string from =
        sender ? fmt::format("{}:{}:{}", sender->uid, sender->gid, sender->pid) : "-";
    return fmt::format("{} {:.6f} {} {}\n", kind, item.receivedAt, from,
                       escapeControls(item.bytes));
}

SpillFile::SpillFile(std::string path) : path_(std::move(path)) {
    std::string error;
    if (!open(error))
        throw StartError(error);
    // Blocks past the end, the size unchanged: appends use them first.
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, size_, kSpillReserve) == 0)
        return;
    // Without the room, records whose senders were told they were delivered
    // could be lost at the stop: better not to start.
    const int reason = errno;
    ::close(fd_);
    if (size_ == 0)
        unlink(path_.c_str());
    throw StartError(fmt::format(
        "{}: cannot reserve {} MiB for what a failing database may leave unstored at the stop"
        " ({}); give --db a file system with that much room beside the database",
        path_, kSpillReserve >> 20, std::strerror(reason)));
}

bool SpillFile::open(std::string &error) {
    // An open descriptor is kept, so write() can call this every time and it tries again only
    // after an earlier open failed.
    if (fd_ >= 0)
        return true;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) < 0) {
        error = fmt::format("{}: {}", path_, std::strerror(errno));
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return false;
    }
    // Lines already in the file count too, so the destructor does not remove them and a truncation
    // cuts only what follows them.
    size_ = st.st_size;
    return true;
}

SpillFile::~SpillFile() {
    if (fd_ < 0)
        return;
    if (size_ == 0) {
        unlink(path_.c_str());
    } else {
        // The blocks reserved past the end go with a truncation to the size.
        (void)!ftruncate(fd_, size_);
    }
    ::close(fd_);
}

std::size_t SpillFile::write(const std::vector<Received> &items, std::string &error) {
    if (!open(error))
        return 0;
    std::size_t written = 0;
    for (const Received &item : items) {
        const std::string line = spillLine(item);
        std::size_t done = 0;
        while (done < line.size()) {
            // A write may take part of the line: after 40 of 100 bytes, the next round starts at
            // byte 40 with 60 left.
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        if (done < line.size()) {
            error = fmt::format("{}: {}", path_, std::strerror(errno));
            // No half line: what was written of it goes.
            if (ftruncate(fd_, size_) < 0)
                error += "; a part of a line is left at its end";
            return written;
        }
        // Moved only once the whole line is in: at size_ 300, a failure 20 bytes into the next
        // line truncates back to 300.
        size_ += static_cast<off_t>(line.size());
        ++written;
    }
    if (fdatasync(fd_) < 0)
        error = fmt::format("{}: {}", path_, std::strerror(errno));
    return written;
}

}  // namespace kovalogd
