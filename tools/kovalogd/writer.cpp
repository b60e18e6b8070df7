#include "writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "diagnostics.h"
#include "record_printer.h"
#include "syslog_message_parser.h"
#include "transfer_record_parser.h"

namespace kovalogd {

namespace {

// Doubling from 100 ms gives 200, 400 and so on to 6400; the next, 12800, is held at 10000.
constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{10000};

std::string joined(const std::string &note, const std::string &error) {
    if (note.empty())
        return error;
    if (error.empty())
        return note;
    return note + "; " + error;
}

}  // namespace

bool Writer::store(const std::vector<Received> &batch, std::string &failure) try {
    std::string lines;
    store_.begin();
    for (const Received &item : batch) {
        // Stores the item's fields by `add` and, for --foreground, prints
        // the row by `line`.
        const auto keep = [&](const auto &fields, auto add, auto line) {
            const std::string error = joined(item.note, fields.error);
            const int64_t id = (store_.*add)(item, fields, error);
            if (print_)
                lines += line(id, item, fields, error) + '\n';
        };
        switch (item.channel) {
        case Channel::Transfer:
            keep(parseTransferRecord(item.bytes), &RecordStore::addTransfer, transferLine);
            break;
        case Channel::Syslog:
            keep(parseSyslogMessage(item.bytes), &RecordStore::addSyslog, syslogLine);
            break;
        case Channel::Diagnostic:
            keep(parseLocalSyslogMessage(item.bytes), &RecordStore::addDiagnostic, diagnosticLine);
            break;
        }
    }
    store_.commit();
    stored_ += batch.size();
    if (print_) {
        std::fputs(lines.c_str(), stdout);
        std::fflush(stdout);
    }
    return true;
} catch (const std::exception &e) {
    store_.rollback();
    failure = e.what();
    return false;
}

void Writer::spill(std::vector<Received> &batch) {
    // The transfer records first: the reserved room is theirs before the
    // syslog messages' and diagnostics'.
    std::stable_partition(batch.begin(), batch.end(),
                          [](const Received &item) { return item.channel == Channel::Transfer; });
    std::string error;
    const std::size_t written = spill_.write(batch, error);
    spilled_ += written;
    lost_ += batch.size() - written;
    if (!error.empty())
        complain(error);
}

bool Writer::run() {
    std::vector<Received> batch;
    std::string error;
    while (queue_.take(batch)) {
        if (!store(batch, error)) {
            // Nothing more is read until this is stored: the senders wait.
            queue_.setFailing(true);
            for (auto pause = kFirstPause;; pause = std::min(2 * pause, kLongestPause)) {
                complain(
                    fmt::format("{}; {} received and not stored, not reading until they are;"
                                " trying again in {:.1f} s",
                                error, batch.size(), pause.count() / 1000.0));
                // closed is read before the takeMore and store below, so a stop still gets one
                // more attempt, with what came in last, before the batch is spilled.
                const bool closed = queue_.waitClosed(pause);
                // What came before the receiver paused, or its last reads.
                queue_.takeMore(batch);
                if (store(batch, error)) {
                    complain("stored again; reading again");
                    queue_.setFailing(false);
                    break;
                }
                if (closed) {
                    complain(fmt::format("{}; stopping", error));
                    spill(batch);
                    break;
                }
            }
        }
        // The size is taken before clear() and covers what takeMore added.
        queue_.release(HandOffQueue::sizeOf(batch));
        batch.clear();
    }
    return spilled_ == 0 && lost_ == 0;
}

}  // namespace kovalogd
