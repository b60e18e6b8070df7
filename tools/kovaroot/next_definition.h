// The next definition of an interposed libc name: what the redirector calls
// once it has moved a path, or when nothing is to be moved.
#ifndef KOVAROOT_NEXT_DEFINITION_H
#define KOVAROOT_NEXT_DEFINITION_H

#include <dlfcn.h>

namespace kovaroot {

// Resolved on first use; a race resolves twice to the same pointer.
template <typename Fn>
Fn next(Fn &slot, const char *name) {
    Fn fn = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(&slot, fn, __ATOMIC_RELEASE);
    }
    return fn;
}

}  // namespace kovaroot

// Needs a slot named next_NAME of the function's pointer type in scope.
#define NEXT(name) ::kovaroot::next(next_##name, #name)

#endif
