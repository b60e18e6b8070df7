/*
 * Writes the calling process's pid to a temporary file, renames that into place and unlinks it on
 * destruction. path_ is set only after the rename succeeded, so a skipped or failed create()
 * leaves the destructor nothing to remove.
 */
#include "pid_file.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "unix_socket_binding.h"

namespace kovalogd {

void PidFile::create(std::string path) {
    if (path.empty())
        return;
    // Written aside and renamed, so that a reader never sees half a number.
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << getpid() << '\n';
        if (!out.flush())
            throw StartError(temporary + ": cannot write the pid file: " + std::strerror(errno));
    }
    if (std::rename(temporary.c_str(), path.c_str()) < 0)
        throw StartError(path + ": cannot write the pid file: " + std::strerror(errno));
    path_ = std::move(path);
}

PidFile::~PidFile() {
    if (!path_.empty())
        unlink(path_.c_str());
}

}  // namespace kovalogd
