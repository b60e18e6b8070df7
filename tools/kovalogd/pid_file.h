// The daemon's pid in a file for scripts that stop it; the file goes when
// the daemon has stored everything and stops.
#ifndef KOVALOGD_PID_FILE_H
#define KOVALOGD_PID_FILE_H

#include <string>

namespace kovalogd {

class PidFile {
public:
    explicit PidFile(std::string path);  // empty: no file
    ~PidFile();
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;

private:
    std::string path_;
};

}  // namespace kovalogd

#endif
