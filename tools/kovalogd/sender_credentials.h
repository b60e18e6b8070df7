// Who sent a record, a message or a diagnostic, as the kernel says: for a
// datagram the credentials it attaches to each one once the receiving
// socket asks for them (SO_PASSCRED, SCM_CREDENTIALS), for a stream the
// connecting process's (SO_PEERCRED, taken when it connected). A sender can
// claim other values only with the privilege to become them.
#ifndef KOVALOGD_SENDER_CREDENTIALS_H
#define KOVALOGD_SENDER_CREDENTIALS_H

#include <sys/socket.h>

#include <cstddef>
#include <optional>
#include <string>

namespace kovalogd {

// pid, uid and gid as the daemon's namespaces see them.
using Sender = std::optional<ucred>;

// Control room for the credentials of one datagram.
inline constexpr std::size_t kCredentialsRoom = CMSG_SPACE(sizeof(ucred));

// Asks the kernel to attach the sender's credentials to every datagram sent
// from now on (a datagram sent before has none: pid 0, the overflow ids).
void passCredentials(int datagramFd);
// The credentials in a received datagram's control data; descriptors a
// sender passed along are closed.
Sender credentialsOf(const msghdr &header);
// The credentials of a connected stream's peer.
Sender peerCredentials(int streamFd);

// "uid=1000 gid=1000 pid=4242", or "-" when unknown.
std::string senderText(const Sender &sender);

}  // namespace kovalogd

#endif
