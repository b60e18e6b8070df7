// The writing thread: parses what the receiver handed over and stores it,
// one transaction for everything taken at once. A store that fails (a full
// disk, a read-only or locked database) is tried again, with growing pauses,
// while the receiver reads nothing; what is still not stored at the stop
// goes to the spill file.
#ifndef KOVALOGD_WRITER_H
#define KOVALOGD_WRITER_H

#include <cstdint>
#include <string>

#include "hand_off_queue.h"
#include "record_store.h"
#include "spill_file.h"

namespace kovalogd {

class Writer {
public:
    Writer(RecordStore &store, HandOffQueue &queue, SpillFile &spill, bool printRecords)
        : store_(store), queue_(queue), spill_(spill), print_(printRecords) {}

    // Until the queue is closed and empty. Returns false when anything
    // received could not be stored.
    bool run();

    uint64_t stored() const { return stored_; }
    uint64_t spilled() const { return spilled_; }
    // Neither stored nor spilled.
    uint64_t lost() const { return lost_; }

private:
    // false, with the reason, when the transaction failed.
    bool store(const std::vector<Received> &batch, std::string &failure);
    void spill(std::vector<Received> &batch);

    RecordStore &store_;
    HandOffQueue &queue_;
    SpillFile &spill_;
    bool print_;
    uint64_t stored_ = 0, spilled_ = 0, lost_ = 0;
};

}  // namespace kovalogd

#endif
