/* Preloaded into smbd in the tests' user namespace. A namespace made without
 * root maps one user and one group and denies setgroups(2) for good; smbd
 * then panics when it sets a session's groups, although there is no other
 * group to set. Both ways in are answered with success: Samba's own wrapper
 * (a system call of the thread's, in a private library of smbd's) and libc's.
 * Every other call of smbd's is the real one. */
#include <grp.h>
#include <stddef.h>

int samba_setgroups(size_t size, const gid_t *list);

int samba_setgroups(size_t size, const gid_t *list) {
    (void)size;
    (void)list;
    return 0;
}

int setgroups(size_t size, const gid_t *list) { return samba_setgroups(size, list); }
