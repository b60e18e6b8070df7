// A message's structured data for people: in its own form,
// [SD-ID name="value" ...], each value escaped as the form escapes it (a
// backslash before '"', '\' and ']') and as a terminal needs (terminalText),
// so that no value can pass for another parameter or an element's end.
#ifndef KOVALOGD_STRUCTURED_DATA_TEXT_H
#define KOVALOGD_STRUCTURED_DATA_TEXT_H

#include <string>
#include <vector>

#include "syslog_message_parser.h"

namespace kovalogd {

std::string structuredDataText(const std::vector<SdElement> &elements);

}  // namespace kovalogd

#endif
