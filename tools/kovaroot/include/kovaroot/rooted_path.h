// ROOT + an absolute path, in a caller's buffer, never cut: a cut path would
// name some other file or socket.
#ifndef KOVAROOT_ROOTED_PATH_H
#define KOVAROOT_ROOTED_PATH_H

#include <cstddef>
#include <cstring>

namespace kovaroot {

// The length of the joined path, or 0 when it and its NUL do not fit.
inline std::size_t joinRoot(const char *root, const char *path, char *buffer,
                            std::size_t size) noexcept {
    const std::size_t rootLength = std::strlen(root), pathLength = std::strlen(path);
    if (rootLength + pathLength + 1 > size)
        return 0;
    std::memcpy(buffer, root, rootLength);
    std::memcpy(buffer + rootLength, path, pathLength + 1);
    return rootLength + pathLength;
}

}  // namespace kovaroot

#endif
