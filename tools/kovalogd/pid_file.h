// The daemon's pid in a file for scripts that stop it; the file goes when
// the daemon has stored everything and stops.
#ifndef KOVALOGD_PID_FILE_H
#define KOVALOGD_PID_FILE_H

#include <string>

namespace kovalogd {

class PidFile {
public:
    PidFile() = default;
    ~PidFile();
    // Writes the calling process's pid; an empty path writes nothing.
    void create(std::string path);
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;

private:
    std::string path_;
};

}  // namespace kovalogd

#endif
