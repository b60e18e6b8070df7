/*
 * Makes a temporary directory tree, names it in KOVALOG_ROOT and removes it at destruction. The
 * constructor makes the folders first, and writeFile then puts files into them. A step that fails
 * there or in writeFile ends the program with status 2.
 */
#include "bench_root.h"

#include "kovaroot/root_folders.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace bench {

namespace {

[[noreturn]] void fail(const char *what, const std::string &path) {
    std::perror((std::string(what) + " " + path).c_str());
    std::exit(2);
}

}  // namespace

BenchRoot::BenchRoot() {
    char pattern[] = "/tmp/kvb.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        fail("mkdtemp", pattern);
    path_ = pattern;
    if (!kovaroot::makeRootFolders(path_.c_str()))
        fail("mkdir under", path_);
    setenv("KOVALOG_ROOT", path_.c_str(), 1);
}

BenchRoot::~BenchRoot() {
    // With an error_code the removal reports failure instead of throwing, which would terminate
    // the program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string BenchRoot::under(std::string_view fixedPath) const {
    return path_ + std::string(fixedPath);
}

void BenchRoot::writeFile(std::string_view fixedPath, std::string_view text) const {
    const std::string target = under(fixedPath);
    // Beside the target, so that the rename stays within one directory.
    const std::string temporary = target + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("open", temporary);
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fail("write", temporary);
    close(fd);
    if (rename(temporary.c_str(), target.c_str()) != 0)
        fail("rename", target);
}

}  // namespace bench
