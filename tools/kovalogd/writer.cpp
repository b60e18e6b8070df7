#include "writer.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "diagnostics.h"
#include "record_printer.h"
#include "syslog_message_parser.h"
#include "transfer_record_parser.h"

namespace kovalogd {

namespace {

// A failed commit (a full disk, a locked file) is tried again a few times
// before the daemon gives up; the batch stays in memory meanwhile.
constexpr int kAttempts = 5;
constexpr std::chrono::milliseconds kRetryPause{500};

std::string joined(const std::string &note, const std::string &error) {
    if (note.empty()) return error;
    if (error.empty()) return note;
    return note + "; " + error;
}

}  // namespace

void Writer::store(const std::vector<Received> &batch) {
    std::string lines;
    store_.begin();
    for (const Received &item : batch) {
        if (item.channel == Channel::Diagnostic) {
            const SyslogFields fields = parseLocalSyslogMessage(item.bytes);
            const std::string error = joined(item.note, fields.error);
            const int64_t id = store_.addDiagnostic(item.receivedAt, item.bytes, fields, error);
            if (print_)
                lines += diagnosticLine(id, item.receivedAt, item.bytes, fields, error) + '\n';
            continue;
        }
        if (item.channel == Channel::Transfer) {
            const TransferFields fields = parseTransferRecord(item.bytes);
            const std::string error = joined(item.note, fields.error);
            const int64_t id = store_.addTransfer(item.receivedAt, item.bytes, fields, error);
            if (print_) lines += transferLine(id, item.receivedAt, item.bytes, fields, error) + '\n';
        } else {
            const SyslogFields fields = parseSyslogMessage(item.bytes);
            const std::string error = joined(item.note, fields.error);
            const int64_t id = store_.addSyslog(item.receivedAt, item.bytes, fields, error);
            if (print_) lines += syslogLine(id, item.receivedAt, item.bytes, fields, error) + '\n';
        }
    }
    store_.commit();
    stored_ += batch.size();
    if (print_) {
        std::fputs(lines.c_str(), stdout);
        std::fflush(stdout);
    }
}

bool Writer::run() {
    std::vector<Received> batch;
    while (queue_.take(batch)) {
        for (int attempt = 1;; ++attempt) {
            try {
                store(batch);
                break;
            } catch (const std::exception &e) {
                store_.rollback();
                if (attempt == kAttempts) {
                    complain(fmt::format("{}; {} records not stored, stopping", e.what(),
                                         batch.size()));
                    return false;
                }
                complain(fmt::format("{}; trying again", e.what()));
                std::this_thread::sleep_for(kRetryPause);
            }
        }
    }
    return true;
}

}  // namespace kovalogd
