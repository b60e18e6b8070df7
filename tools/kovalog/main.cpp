// kovalog: send an event through the library as a service would, and read
// what kovalogd stored.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "clickhouse_query.h"
#include "follow.h"
#include "record_query.h"
#include "row_writer.h"
#include "send_command.h"
#include "store_schema.h"

namespace {

using namespace kovalog_cli;

// Returned for exceptions other than std::invalid_argument, which counts as wrong usage.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// What query and tail read from the command line, one object for each. The initial values are the
// defaults that hold when an option is not given.
struct ReadOptions {
    std::string database = kovalogd::kDefaultDatabase;
    // The parser lets at most one of syslog and diagnostics be set; with neither, the transfer
    // records are read.
    bool syslog = false;
    bool diagnostics = false;
    Filters filters;
    std::string format = "table";
    // Only tail has an option for this and only following reads it.
    int64_t lines = 10;
    // Empty means the local database; runRead decides by this alone.
    std::vector<std::string> clickhouse;  // the fleet's store instead of --db
    std::string clickhouseCredentials;
    std::string host;
};

// The parser keeps references to the fields of options and fills them during parse, so the object
// must live at least that long. One function serves both subcommands, which keeps their filters
// the same.
void addReadOptions(CLI::App &command, ReadOptions &options) {
    // Kept so that --clickhouse can exclude it. Only a --db actually typed conflicts; its default
    // does not.
    CLI::Option *database =
        command.add_option("--db", options.database, "kovalogd's database")->capture_default_str();
    CLI::Option *store =
        command
            .add_option("--clickhouse", options.clickhouse,
                        "The fleet's store instead: a ClickHouse server's HTTP interface,\n"
                        "http://HOST:8123/ (repeat it for others of the same cluster)")
            ->excludes(database);
    command
        .add_option("--clickhouse-credentials", options.clickhouseCredentials,
                    "A file: ClickHouse user on the first line, password on the second")
        ->needs(store)
        ->check(CLI::ExistingFile);
    // Needs the store because the local read does not look at host and would show unfiltered rows
    // without a word.
    command.add_option("--host", options.host, "With --clickhouse: this file server only")
        ->needs(store);
    CLI::Option *syslog = command.add_flag("--syslog", options.syslog,
                                           "The syslog messages instead of the transfer records");
    command
        .add_flag("--diagnostics", options.diagnostics,
                  "What programs under kovaroot said through syslog() (kovalogd --dev-log)")
        ->excludes(syslog);
    command.add_option("--service", options.filters.service,
                       "ftp, webdesk, webdav, smb, afp, tftp (or FtpGate..., or an id 1-7)");
    command.add_option("--user", options.filters.user, "This user only");
    command.add_option("--event", options.filters.event, "This event only");
    command.add_option("--path", options.filters.pathGlob,
                       "Paths matching this GLOB pattern (* ? [...], case-sensitive)");
    // Accepted by the parser together with --clickhouse too; it is the ClickHouseQuery constructor
    // that refuses that combination, as it does for --pid.
    command.add_option("--uid", options.filters.uid,
                       "Sent by this user only: a uid or a user name (the kernel's word, not "
                       "the record's)");
    command.add_option("--pid", options.filters.pid, "Sent by this process only");
    command.add_option("--since", options.filters.since,
                       "Received at or after: 2026-12-22, \"2026-12-22 16:04\", "
                       "2026-12-22T16:04:03+01:00, \"-10 minutes\", now");
    command.add_option("--until", options.filters.until, "Received at or before (same forms)");
    // transform, not check, because it replaces the user's spelling by the listed one: JSON
    // becomes json, and formatOf compares exactly.
    command
        .add_option("--format", options.format,
                    "table (for people: every control, bidirectional mark and backslash\n"
                    "escaped), csv (a text a spreadsheet would run starts with '), or json\n"
                    "(a text that is not UTF-8 also as NAME_base64)")
        ->transform(CLI::IsMember({"table", "csv", "json"}, CLI::ignore_case))
        ->capture_default_str();
}

// Everything but csv and json means table; the parser has already turned other names away.
Format formatOf(const ReadOptions &options) {
    return options.format == "csv"    ? Format::Csv
           : options.format == "json" ? Format::Json
                                      : Format::Table;
}

// When following, this does not return: it runs until interrupted or until an exception, such as
// the one for a failed query, leaves the loop and main prints it.
int runClickHouseRead(const ReadOptions &options, bool following) {
    // Thrown as std::invalid_argument so that main reports wrong usage, status 2, before any
    // connection is tried.
    if (options.syslog || options.diagnostics)
        throw std::invalid_argument(
            "the fleet's store holds the events only: no --syslog, no --diagnostics");
    kovaship::Credentials credentials;
    if (!options.clickhouseCredentials.empty())
        credentials = kovaship::readCredentials(options.clickhouseCredentials);
    // Declared before query, which holds a reference to it, and so destroyed after it.
    kovaship::ClickHouseClient client(options.clickhouse, std::move(credentials),
                                      std::chrono::seconds(60));
    const Format format = formatOf(options);
    // A table on a screen gets the short set of columns; csv and json get the full one.
    ClickHouseQuery query(client, format == Format::Table ? Detail::Table : Detail::Full,
                          options.filters, options.host);
    RowWriter writer(format, query.columns(), following);
    if (!following) {
        writer.write(query.fetchAll());
        // Only a read that ends has a last row to finish after; the following branch has none.
        writer.finish();
        return 0;
    }
    // Has to come before fetchNew: with nothing remembered, the first fetchNew would ask for every
    // matching row in the store.
    writer.write(query.fetchLast(options.lines));
    // Waits before each query, also the first, as fetchLast has only just answered.
    for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        writer.write(query.fetchNew());
    }
}

// Reads the fleet's store if one was named, otherwise the local database. The options of the two
// do not mix, which the parser's needs and excludes rules ensure.
int runRead(const ReadOptions &options, bool following) {
    if (!options.clickhouse.empty())
        return runClickHouseRead(options, following);
    kovalogd::Database db = openStore(options.database);
    const Format format = formatOf(options);
    const Detail detail = format == Format::Table ? Detail::Table : Detail::Full;
    const Source source = options.diagnostics ? Source::Diagnostics
                          : options.syslog    ? Source::Syslog
                                              : Source::Transfers;
    RecordQuery query(db, source, detail, options.filters);
    RowWriter writer(format, query.columns(), following);
    // follow does not return, so the lines after it serve query alone.
    if (following)
        follow(query, writer, options.lines);
    // The argument is the last id already seen; follow begins with 0 as well.
    writer.write(query.fetch(0));
    writer.finish();
    return 0;
}

}  // namespace

// Declares the three subcommands, parses, then runs the one chosen. The option objects are locals
// of main because the parser writes into them and the commands read them afterwards.
int main(int argc, char **argv) {
    CLI::App app{
        "Sends file events through libkovalog as the file services do, and reads\n"
        "what kovalogd stored.",
        "kovalog"};
    // Exactly one subcommand must be given; the dispatch at the end depends on it.
    app.require_subcommand(1);
    app.footer(
        "Exit status: 0 done, 1 the entry returned -1 or a failure, 2 wrong usage.\n"
        "Run 'kovalog COMMAND --help' for a command's options.");

    SendRequest send;
    // The service is checked against sendServices() during parsing, so an unknown one is wrong
    // usage and does not reach runSend.
    CLI::App *sendCommand = app.add_subcommand(
        "send", "Log one event through a service's entry; prints the entry's result");
    sendCommand->add_option("SERVICE", send.service, "The service whose entry to call")
        ->required()
        ->check(CLI::IsMember(sendServices()));
    sendCommand->add_option("--ip", send.ip, "Client address (numeric IPv4 or IPv6)")->required();
    sendCommand->add_option("--user", send.user, "User name")->required();
    sendCommand->add_option("--event", send.event, "Event (read, write, delete, ...)")->required();
    // default_str only changes what the help shows; the value used without --size is the one
    // SendRequest starts with.
    sendCommand->add_option("--size", send.size, "Size in bytes")->default_str("0");
    sendCommand->add_option("--path", send.path, "Path of the file or folder")->required();
    sendCommand->add_flag("--dir", send.isDir, "The path is a folder");
    sendCommand->add_option("--acl-file", send.aclFile, "permchg: the raw ACL bytes to log")
        ->check(CLI::ExistingFile);
    sendCommand->footer(
        "The library's fixed paths apply: under 'kovaroot ROOT kovalog send ...'\n"
        "they move below ROOT.");

    ReadOptions query;
    CLI::App *queryCommand =
        app.add_subcommand("query",
                           "Show the stored transfer records (or syslog messages, or "
                           "diagnostics)");
    addReadOptions(*queryCommand, query);

    ReadOptions tail;
    CLI::App *tailCommand = app.add_subcommand(
        "tail", "Show the newest stored rows, then each new one as it comes (Ctrl-C ends)");
    addReadOptions(*tailCommand, tail);
    // Zero is allowed and starts with no rows. A negative count must not get through: fetchLast
    // would convert it to a huge unsigned size for resize.
    tailCommand->add_option("-n,--lines", tail.lines, "How many rows to start with")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help arrives as a ParseError too, and exit prints the text and gives 0 for it. The
        // library's various other codes all become 2, as the footer promises.
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    }

    // Separate from the parsing above, so that errors of the commands themselves get this
    // program's own message and status.
    try {
        if (*sendCommand)
            return runSend(send);
        if (*queryCommand)
            return runRead(query, false);
        // Neither send nor query was given, so it is tail.
        return runRead(tail, true);
    } catch (const std::invalid_argument &e) {
        // This handler must stay before the one for std::exception, its base class, which would
        // otherwise take these errors and return 1.
        fmt::print(stderr, "kovalog: {}\n", e.what());
        return kExitUsage;
    } catch (const std::exception &e) {
        // Goes to stderr, so that csv or json on standard output is not mixed with messages.
        fmt::print(stderr, "kovalog: {}\n", e.what());
        return kExitFailure;
    }
}
