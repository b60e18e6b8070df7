// ClickHouse's HTTP interface, over libcurl: one statement a request, each
// bounded by a time-out, the endpoints of one store tried in turn.
#ifndef KOVASHIP_CLICKHOUSE_CLIENT_H
#define KOVASHIP_CLICKHOUSE_CLIENT_H

#include <chrono>
#include <string>
#include <vector>

namespace kovaship {

struct Credentials {
    std::string user, password;
};

// "user" on the first line, the password on the second (a file kept out of
// the command line and the process list). Throws std::runtime_error.
Credentials readCredentials(const std::string &path);

struct Answer {
    bool ok = false;
    std::string body;   // the server's answer, or its error text
    std::string error;  // why it failed, one line, for a log or a reply
};

class ClickHouseClient {
public:
    // urls: http://HOST:PORT/ of servers that hold the same tables; a
    // request goes to the first that answers and stays there until it fails.
    ClickHouseClient(std::vector<std::string> urls, Credentials credentials,
                     std::chrono::seconds timeout);
    ~ClickHouseClient();
    ClickHouseClient(const ClickHouseClient &) = delete;
    ClickHouseClient &operator=(const ClickHouseClient &) = delete;

    // Sends query (in the URL) with body (the data of an INSERT, or empty
    // for a statement that reads). ok only for HTTP 200: then the server
    // has done the whole statement.
    Answer post(const std::string &query, const std::string &body,
                const std::vector<std::pair<std::string, std::string>> &settings = {});

private:
    Answer postTo(const std::string &url, const std::string &query, const std::string &body,
                  const std::vector<std::pair<std::string, std::string>> &settings);

    std::vector<std::string> urls_;
    std::size_t current_ = 0;
    Credentials credentials_;
    std::chrono::seconds timeout_;
    void *curl_;
};

}  // namespace kovaship

#endif
