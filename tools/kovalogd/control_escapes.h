// Texts from the wire shown on a terminal or written one a line: control
// bytes as C escapes (\t \n \xhh), so that a text stays one line.
#ifndef KOVALOGD_CONTROL_ESCAPES_H
#define KOVALOGD_CONTROL_ESCAPES_H

#include <string>
#include <string_view>

namespace kovalogd {

// Doubled where the escapes must read back as the bytes they stand for
// (kovalogd's lines, the spill file); kept where only people read (the table
// of kovalog query).
enum class Backslash { Kept, Doubled };

std::string escapeControls(std::string_view text, Backslash backslash);

}  // namespace kovalogd

#endif
