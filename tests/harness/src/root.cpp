/*
 * Builds a throwaway directory tree, points the root variable at it, and undoes both on
 * destruction. The path getters and writers go through under(), so whatever they name lies below
 * root_. Failures while building or writing throw with the errno text, while removal ignores
 * errors.
 */
#include "harness/root.h"

#include "harness/sys.h"
#include "kovaroot/fixed_paths.h"
#include "kovaroot/root_folders.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace harness {
namespace {

[[noreturn]] void fail(const std::string &what) {
    throw std::runtime_error("harness::TestRoot: " + what + ": " + strerror(errno));
}

// Makes each prefix that ends before a slash or at the end of path: "/tmp/a" gives "/tmp", then
// "/tmp/a". Starting at 1 skips the leading slash, and EEXIST lets existing folders pass.
void makeDirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            fail("mkdir " + part);
    }
}

// Returns 0 even when the removal fails, because any other value would end the nftw walk early.
int removeOne(const char *path, const struct stat *, int, FTW *) {
    ::remove(path);
    return 0;
}

void writeWhole(const std::string &path, std::string_view text) {
    auto slash = path.rfind('/');
    makeDirs(path.substr(0, slash));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("open " + path);
    // The real calls: a test's armed write or close fault is not for us.
    if (!sys::writeAll(fd, text.data(), text.size())) {
        sys::close(fd);
        fail("write " + path);
    }
    sys::close(fd);
}

}  // namespace

TestRoot::TestRoot() {
    // A writable array, since mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/kvl.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        fail("mkdtemp");
    root_ = tmpl;
    if (!kovaroot::makeRootFolders(root_.c_str()))
        fail("mkdir under " + root_);
    // The old value is copied before setenv, which may invalidate the pointer from getenv.
    if (const char *old = getenv(kovaroot::kRootVariable)) {
        hadPrevious_ = true;
        previous_ = old;
    }
    setenv(kovaroot::kRootVariable, root_.c_str(), 1);
}

TestRoot::~TestRoot() {
    if (hadPrevious_)
        setenv(kovaroot::kRootVariable, previous_.c_str(), 1);
    else
        unsetenv(kovaroot::kRootVariable);
    // Depth first and without following links: only our own tree goes.
    nftw(root_.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS);
}

// Plain joining, so machinePath has to bring its own leading slash.
std::string TestRoot::under(std::string_view machinePath) const {
    return root_ + std::string(machinePath);
}

std::string TestRoot::daemonSocketPath() const { return under("/var/run/kovalogd"); }
std::string TestRoot::syslogSocketPath() const { return under("/var/run/syslog"); }
std::string TestRoot::levelConfPath() const { return under("/usr/kova/etc/xferloglevel.conf"); }
std::string TestRoot::clientConfPath() const {
    return under("/var/packages/EventDepot/etc/client.conf");
}

void TestRoot::writeClientConf(std::string_view text) const { writeWhole(clientConfPath(), text); }
void TestRoot::writeLevelConf(std::string_view text) const { writeWhole(levelConfPath(), text); }
void TestRoot::removeClientConf() const { ::unlink(clientConfPath().c_str()); }
void TestRoot::removeLevelConf() const { ::unlink(levelConfPath().c_str()); }

void TestRoot::writeFile(std::string_view machinePath, std::string_view text) const {
    writeWhole(under(machinePath), text);
}

}  // namespace harness
