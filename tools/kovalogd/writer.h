// The writing thread: parses what the receiver handed over and stores it,
// one transaction for everything taken at once.
#ifndef KOVALOGD_WRITER_H
#define KOVALOGD_WRITER_H

#include <cstdint>
#include <string>

#include "hand_off_queue.h"
#include "record_store.h"

namespace kovalogd {

class Writer {
public:
    Writer(RecordStore &store, HandOffQueue &queue, bool printRecords)
        : store_(store), queue_(queue), print_(printRecords) {}

    // Until the queue is closed and empty. Returns false when rows could
    // not be stored (the reason is on stderr).
    bool run();

    uint64_t stored() const { return stored_; }

private:
    void store(const std::vector<Received> &batch);

    RecordStore &store_;
    HandOffQueue &queue_;
    bool print_;
    uint64_t stored_ = 0;
};

}  // namespace kovalogd

#endif
