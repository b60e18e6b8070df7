// A private directory under /tmp (short: socket paths must fit sun_path),
// removed with everything in it.
#ifndef KOVA_TESTS_STANDINS_TEMP_DIR_H
#define KOVA_TESTS_STANDINS_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/kvs.XXXXXX";
        if (mkdtemp(pattern))
            path_ = pattern;
    }
    ~TempDir() {
        if (!path_.empty())
            std::filesystem::remove_all(path_);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }

    // Writes content to name in the directory; returns the file's path.
    std::string write(const std::string &name, const std::string &content) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string path_;
};

#endif
