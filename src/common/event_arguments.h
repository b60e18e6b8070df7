#ifndef KOVALOG_COMMON_EVENT_ARGUMENTS_H
#define KOVALOG_COMMON_EVENT_ARGUMENTS_H

namespace kovalog {

// The first check of every entry that logs an event's texts: all four
// given and the address numeric. Otherwise says "Bad parameter." at LOG_ERR
// under unitName and returns false; the caller then returns -1.
bool eventArgumentsValid(const char *unitName, const char *ip, const char *user, const char *event,
                         const char *path) noexcept;

}  // namespace kovalog

#endif
