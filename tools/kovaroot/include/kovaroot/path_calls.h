// The signatures of the libc calls that take a machine path or a socket
// address, as pointers to the next definition: the redirector and the test
// harness's guard wrap the same calls.
#ifndef KOVAROOT_PATH_CALLS_H
#define KOVAROOT_PATH_CALLS_H

#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kovaroot::calls {

using ConnectFn = int (*)(int, const sockaddr *, socklen_t);  // connect, bind
using SendtoFn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using SendmsgFn = ssize_t (*)(int, const msghdr *, int);
using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using Openat2Fn = int (*)(int, const char *, int);
using FopenFn = FILE *(*)(const char *, const char *);
using StatFn = int (*)(const char *, struct stat *);
using Stat64Fn = int (*)(const char *, struct stat64 *);
using AccessFn = int (*)(const char *, int);
using SendmmsgFn = int (*)(int, mmsghdr *, unsigned int, int);

}  // namespace kovaroot::calls

#endif
