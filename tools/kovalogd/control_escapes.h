// Texts from the wire written one a line or shown on a terminal, so that a
// text stays one line, reads back, and cannot pass for something else.
#ifndef KOVALOGD_CONTROL_ESCAPES_H
#define KOVALOGD_CONTROL_ESCAPES_H

#include <string>
#include <string_view>

namespace kovalogd {

// Bytes for lines that must read back as the bytes they stand for (the
// spill file): the backslash, tab, LF and the other control bytes as
// \\ \t \n \xNN; every other byte as it is.
std::string escapeControls(std::string_view text);

// For people (kovalog query's table, kovalogd --foreground): valid UTF-8
// stays, but for the backslash (\\), the C0 controls and DEL (\t \n \r
// \xNN), the C1 controls, the bidirectional marks, embeddings, overrides
// and isolates, and the line and paragraph separators (\uNNNN); a byte that
// is not UTF-8 as \xNN (80 to FF, which no character shown so takes).
std::string terminalText(std::string_view text);

}  // namespace kovalogd

#endif
