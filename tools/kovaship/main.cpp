// kovaship: rsyslog's omprog program that stores the collector's events in
// ClickHouse. Each transaction rsyslog opens is one INSERT, confirmed only
// once ClickHouse answered that it stored all of it; anything else is
// reported back, so rsyslog keeps the batch in its queue and sends it again.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "clickhouse_client.h"
#include "event_row.h"

namespace {

using namespace kovaship;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// omprog's marks (its beginTransactionMark and commitTransactionMark
// defaults) and the replies it understands.
constexpr const char kBegin[] = "BEGIN TRANSACTION";
constexpr const char kCommit[] = "COMMIT TRANSACTION";
constexpr const char kOk[] = "OK";
constexpr const char kDeferCommit[] = "DEFER_COMMIT";

struct Options {
    std::vector<std::string> urls;
    std::string table = "kovalog.events";
    std::string credentialsFile;
    int timeoutSeconds = 30;
};

// NAME or DATABASE.NAME, each a plain identifier: it goes into the statement.
bool isTableName(const std::string &text) {
    const auto identifier = [](std::string_view part) {
        if (part.empty() || (part[0] >= '0' && part[0] <= '9'))
            return false;
        for (const char c : part)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_'))
                return false;
        return true;
    };
    const std::size_t dot = text.find('.');
    if (dot == std::string::npos)
        return identifier(text);
    return identifier(std::string_view(text).substr(0, dot)) &&
           identifier(std::string_view(text).substr(dot + 1));
}

void reply(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

class Shipper {
public:
    Shipper(const Options &options, Credentials credentials)
        : client_(options.urls, std::move(credentials),
                  std::chrono::seconds(options.timeoutSeconds)),
          insert_("INSERT INTO " + options.table + " FORMAT JSONEachRow") {}

    void run() {
        bool inTransaction = false;
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line == kBegin) {
                // A transaction sent again after a failed commit starts over.
                batch_.clear();
                rows_ = 0;
                inTransaction = true;
                reply(kOk);
            } else if (line == kCommit) {
                inTransaction = false;
                reply(store());
            } else {
                batch_ += eventRow(line);
                batch_ += '\n';
                ++rows_;
                reply(inTransaction ? kDeferCommit : store());
            }
        }
    }

private:
    // "OK" once stored; else the reason, which rsyslog logs before it
    // suspends the action and sends the messages again.
    std::string store() {
        if (rows_ == 0)
            return kOk;
        // A Distributed table answers only after every shard stored its part.
        const Answer answer = client_.post(insert_, batch_, {{"insert_distributed_sync", "1"}});
        const std::size_t rows = rows_;
        batch_.clear();
        rows_ = 0;
        if (answer.ok) {
            backOff_ = kFirstBackOff;
            return kOk;
        }
        fmt::print(stderr, "kovaship: {} rows not stored: {}\n", rows, answer.error);
        // rsyslog sends a failed batch again at once while we run: the
        // pause before the reply spaces the attempts while the store is away.
        std::this_thread::sleep_for(backOff_);
        backOff_ = std::min(backOff_ * 2, kLastBackOff);
        return "Error: not stored: " + answer.error;
    }

    static constexpr std::chrono::milliseconds kFirstBackOff{250}, kLastBackOff{8000};
    std::chrono::milliseconds backOff_ = kFirstBackOff;

    ClickHouseClient client_;
    std::string insert_;
    std::string batch_;
    std::size_t rows_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{
        "Stores the events that the collector's rsyslog hands over (omprog, with\n"
        "confirmMessages and useTransactions on) in ClickHouse, one INSERT a\n"
        "transaction, confirmed only after ClickHouse stored it.",
        "kovaship"};
    Options options;
    app.add_option("--url", options.urls,
                   "ClickHouse's HTTP interface, http://HOST:PORT/ (repeat it for other servers "
                   "holding the same tables: tried in turn when one cannot be reached)")
        ->required();
    app.add_option("--table", options.table, "The table to insert into")->capture_default_str();
    app.add_option("--credentials", options.credentialsFile,
                   "A file: ClickHouse user on the first line, password on the second")
        ->check(CLI::ExistingFile);
    app.add_option("--timeout", options.timeoutSeconds, "Seconds an INSERT may take")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.footer("Exit status: 0 at the end of its input, 1 a failure, 2 wrong usage.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }
    if (!isTableName(options.table)) {
        fmt::print(stderr, "kovaship: --table: not a table name: {}\n", options.table);
        return kExitUsage;
    }
    // rsyslog closes the pipe when it stops us; the reply's write must fail,
    // not kill us before the message reaches stderr.
    signal(SIGPIPE, SIG_IGN);
    try {
        Credentials credentials;
        if (!options.credentialsFile.empty())
            credentials = readCredentials(options.credentialsFile);
        Shipper shipper(options, std::move(credentials));
        // Ready: rsyslog sends nothing before this line.
        reply(kOk);
        shipper.run();
        return 0;
    } catch (const std::exception &e) {
        fmt::print(stderr, "kovaship: {}\n", e.what());
        return kExitFailure;
    }
}
