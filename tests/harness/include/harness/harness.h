// Everything a library test uses, in one include.
#ifndef HARNESS_HARNESS_H
#define HARNESS_HARNESS_H

#include "harness/datagram_receiver.h"
#include "harness/faults.h"
#include "harness/record.h"
#include "harness/root.h"
#include "harness/rooted_test.h"
#include "harness/sys.h"
#include "harness/syslog_capture.h"
#include "harness/syslog_listener.h"
#include "harness/syslog_message.h"

#endif
