// Leaving the terminal: the parent returns only once the daemon is ready,
// so that whoever started it may send at once.
#ifndef KOVALOGD_BACKGROUND_H
#define KOVALOGD_BACKGROUND_H

namespace kovalogd {

// Forks. In the parent, waits for the child's readiness and exits: 0 when
// it reported ready, else the child's own exit status. Returns in the child,
// in a new session.
void enterBackground();

// In the child: the parent exits 0; the standard descriptors go to
// /dev/null (a caller reading them would wait forever) and complaints to
// the host's syslog.
void reportReady();

}  // namespace kovalogd

#endif
