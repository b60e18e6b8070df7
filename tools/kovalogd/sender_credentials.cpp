#include "sender_credentials.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "unix_socket_binding.h"

namespace kovalogd {

void passCredentials(int datagramFd) {
    const int on = 1;
    if (setsockopt(datagramFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0)
        throw StartError(std::string("SO_PASSCRED: ") + std::strerror(errno));
}

Sender credentialsOf(const msghdr &header) {
    Sender sender;
    for (cmsghdr *cmsg = CMSG_FIRSTHDR(&header); cmsg != nullptr;
         cmsg = CMSG_NXTHDR(const_cast<msghdr *>(&header), cmsg)) {
        if (cmsg->cmsg_level != SOL_SOCKET)
            continue;
        if (cmsg->cmsg_type == SCM_CREDENTIALS && cmsg->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(cmsg), sizeof credentials);
            sender = credentials;
        } else if (cmsg->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (cmsg->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(cmsg) + i * sizeof fd, sizeof fd);
                ::close(fd);
            }
        }
    }
    return sender;
}

Sender peerCredentials(int streamFd) {
    ucred credentials;
    socklen_t length = sizeof credentials;
    if (getsockopt(streamFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0 ||
        length != sizeof credentials)
        return std::nullopt;
    return credentials;
}

std::string senderText(const Sender &sender) {
    if (!sender)
        return "-";
    return "uid=" + std::to_string(sender->uid) + " gid=" + std::to_string(sender->gid) +
           " pid=" + std::to_string(sender->pid);
}

}  // namespace kovalogd
