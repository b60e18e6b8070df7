// Expected transfer-record bytes, spelled out field by field.
#ifndef HARNESS_RECORD_H
#define HARNESS_RECORD_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace harness {

// The fields joined by tabs: tabs({"<4>10.0.0.7", "u1", "e1"}) is
// "<4>10.0.0.7\tu1\te1".
std::string tabs(std::initializer_list<std::string_view> fields);

// "<protocol>ip\tuser\tevent\tsize\tpath\tisDir".
std::string record(int protocol, std::string_view ip, std::string_view user, std::string_view event,
                   uint64_t size, std::string_view path, int isDir);

// bytes with tabs, newlines and other control bytes shown as \t, \n, \xNN,
// for readable assertion messages.
std::string visible(std::string_view bytes);

}  // namespace harness

#endif
