// The folders under a private root that the moved fixed paths lie in, and
// their making: for the programs that bind the root's sockets before any
// process runs under kovaroot (the test harness, the fuzzer, the benchmark).
// The kovaroot script makes the same folders; its list is root_folders.
#ifndef KOVAROOT_ROOT_FOLDERS_H
#define KOVAROOT_ROOT_FOLDERS_H

#include <cerrno>
#include <climits>
#include <sys/stat.h>

#include "common/fixed_path_names.h"
#include "kovaroot/rooted_path.h"

namespace kovaroot {

inline constexpr const char *kRootFolders[] = {"/var/run", kovalog::kLevelConfFolder,
                                               kovalog::kClientConfFolder, "/dev"};

// Makes ROOT + each folder, and the folders above it, where missing. False,
// with errno, when one cannot be made (or the joined path is too long).
inline bool makeRootFolders(const char *root) noexcept {
    for (const char *folder : kRootFolders) {
        char path[PATH_MAX];
        const std::size_t length = joinRoot(root, folder, path, sizeof path);
        if (length == 0) {
            errno = ENAMETOOLONG;
            return false;
        }
        // Each level below ROOT in turn, ROOT itself being there already.
        for (std::size_t end = length - std::strlen(folder) + 1; end <= length; ++end) {
            if (end < length && path[end] != '/')
                continue;
            const char kept = path[end];
            path[end] = '\0';
            const bool made = ::mkdir(path, 0755) == 0 || errno == EEXIST;
            path[end] = kept;
            if (!made)
                return false;
        }
    }
    return true;
}

}  // namespace kovaroot

#endif
