// `kovalog send`: one event through a service's entry of the shipped library.
#ifndef KOVALOG_CLI_SEND_COMMAND_H
#define KOVALOG_CLI_SEND_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

namespace kovalog_cli {

struct SendRequest {
    std::string service;
    std::string ip, user, event, path;
    uint64_t size = 0;
    bool isDir = false;
    std::string aclFile;  // permchg only
};

// The services `send` knows, in the order --help lists them.
std::vector<std::string> sendServices();

// Prints the entry's result; the exit status: 0, or 1 when it returned -1.
int runSend(const SendRequest &request);

}  // namespace kovalog_cli

#endif
