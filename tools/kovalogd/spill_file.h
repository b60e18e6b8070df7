// Where what kovalogd received and could not store goes when it stops: a
// file beside the database, one line per record or message, appended:
//   transfer|syslog|diagnostic SP received-at SP uid:gid:pid SP bytes
// received-at in Unix seconds, the sender "-" when unknown, the bytes with
// backslash, tab, LF and the other control bytes escaped (\\ \t \n \xNN), so
// that a line is one record.
// Room for it is reserved when the daemon starts, so that a disk that the
// database filled still takes it.
#ifndef KOVALOGD_SPILL_FILE_H
#define KOVALOGD_SPILL_FILE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "memory_limits.h"
#include "received.h"

namespace kovalogd {

// The space reserved for lines: twice what may wait for the database, for
// the escapes and the last reads at the stop; what needs more is written
// while the disk has room.
inline constexpr off_t kSpillReserve = 2 * kMaxWaitingForStore;

std::string spillPathOf(const std::string &database);
std::string spillLine(const Received &item);

class SpillFile {
public:
    // Opens (creates) the file and reserves room after its end; throws
    // StartError when either fails.
    explicit SpillFile(std::string path);
    // Gives the unused reservation back; an empty file goes.
    ~SpillFile();
    SpillFile(const SpillFile &) = delete;
    SpillFile &operator=(const SpillFile &) = delete;

    // Writes a line per item, whole or not at all; how many were written.
    // error says why the others were not.
    std::size_t write(const std::vector<Received> &items, std::string &error);
    const std::string &path() const { return path_; }

private:
    bool open(std::string &error);

    std::string path_;
    int fd_ = -1;
    off_t size_ = 0;
};

}  // namespace kovalogd

#endif
