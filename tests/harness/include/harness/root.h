// A private stand-in for "/": a short directory under /tmp holding the
// library's sockets and configuration files, named by KOVALOG_ROOT for the
// redirector (libkovaroot.so) while the object lives.
#ifndef HARNESS_ROOT_H
#define HARNESS_ROOT_H

#include <string>
#include <string_view>

namespace harness {

class TestRoot {
public:
    // Makes /tmp/kvl.XXXXXX with the folders kovaroot makes (kRootFolders),
    // and sets KOVALOG_ROOT to it.
    TestRoot();
    // Removes the tree and puts KOVALOG_ROOT back as it was.
    ~TestRoot();
    TestRoot(const TestRoot &) = delete;
    TestRoot &operator=(const TestRoot &) = delete;

    const std::string &path() const { return root_; }
    // ROOT + an absolute machine path, e.g. under("/var/run/kovalogd").
    std::string under(std::string_view machinePath) const;

    std::string daemonSocketPath() const;  // ROOT/var/run/kovalogd
    std::string syslogSocketPath() const;  // ROOT/var/run/syslog
    std::string levelConfPath() const;     // ROOT/usr/kova/etc/xferloglevel.conf
    std::string clientConfPath() const;    // ROOT/var/packages/EventDepot/etc/client.conf

    // Write the file whole (replacing it); remove* deletes it (no error if absent).
    void writeClientConf(std::string_view text) const;
    void writeLevelConf(std::string_view text) const;
    void removeClientConf() const;
    void removeLevelConf() const;
    // Any file under the root, directories made as needed.
    void writeFile(std::string_view machinePath, std::string_view text) const;

private:
    std::string root_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace harness

#endif
