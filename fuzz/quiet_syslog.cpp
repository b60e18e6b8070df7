// The code under test reports through syslog: kept out of the machine's log.
#include <cstdarg>
#include <syslog.h>

extern "C" {
void syslog(int, const char *, ...) {}
void vsyslog(int, const char *, va_list) {}
void __syslog_chk(int, int, const char *, ...) {}
void __vsyslog_chk(int, int, const char *, va_list) {}
}
