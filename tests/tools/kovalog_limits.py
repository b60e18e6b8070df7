"""The limits of the public header, read from it, so that a Python test
states none of its numbers again."""
import pathlib
import re

HEADER = pathlib.Path(__file__).resolve().parents[2] / "include" / "kovalog.h"


def _limits():
    text = HEADER.read_text()
    limits = {name: int(value) for name, value in
              re.findall(r"^#define (KOVALOG_\w+) (\d+)$", text, flags=re.M)}
    if not limits:
        raise RuntimeError("no limit found in %s" % HEADER)
    return limits


_LIMITS = _limits()
MAX_RECORD_BYTES = _LIMITS["KOVALOG_MAX_RECORD_BYTES"]
MAX_PERMCHG_RECORD_BYTES = _LIMITS["KOVALOG_MAX_PERMCHG_RECORD_BYTES"]
MAX_ACL_BYTES = _LIMITS["KOVALOG_MAX_ACL_BYTES"]
MAX_MESSAGE_BYTES = _LIMITS["KOVALOG_MAX_MESSAGE_BYTES"]
SYSLOG_SEND_TIMEOUT_MS = _LIMITS["KOVALOG_SYSLOG_SEND_TIMEOUT_MS"]
