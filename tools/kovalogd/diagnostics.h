// Where the daemon's own complaints go: stderr while it has a terminal,
// the host's syslog once it runs in the background.
#ifndef KOVALOGD_DIAGNOSTICS_H
#define KOVALOGD_DIAGNOSTICS_H

#include <string_view>

namespace kovalogd {

void complain(std::string_view text);
void complainToSyslog();

}  // namespace kovalogd

#endif
