// Work left for the end of the current event-loop turn, and the batch of
// sealed chunks a tunnel writes as one block then.
//
// A receive batch (recvmmsg) hands the client several datagrams in one
// wakeup, and a connect often completes in the same wakeup as the local
// program's first bytes become readable. What these callbacks produce waits
// in a queue that a check handle drains after the loop's I/O phase, so that
// it leaves in one write instead of one write per callback.
//
// Ownership: entries and batches are fields of their owner's record; the
// queue only links them. Each queue owns a check handle on the loop of the
// thread that first uses it (client_workers.h), made then and kept
// (unreferenced, so it never keeps the loop alive) for the life of the
// process. A queue is used by one thread only: each worker has its own.
#pragma once

#include "common/buffer.h"

#include <cstdint>
#include <uv.h>

struct vn_turn_entry {
    vn_turn_entry *next;
    vn_turn_entry *prev;
    void *data; // the owner's record, for the queue's callback
    bool queued;
};

struct vn_turn_queue {
    vn_turn_entry *head;
    // Called for each entry at the end of the turn, after it left the queue;
    // it may queue or remove other entries (of this queue too).
    void (*run)(vn_turn_entry *entry);
    uv_check_t check; // made on first use
    bool check_ready;
};

// Queues `entry` (not queued yet) for the end of this turn.
void vn_turn_queue_push(vn_turn_queue *queue, vn_turn_entry *entry);
// Takes `entry` out of the queue; nothing when it is not queued.
void vn_turn_queue_remove(vn_turn_queue *queue, vn_turn_entry *entry);

// Sealed chunks gathered during one turn.
struct vn_chunk_batch {
    vn_buffer *bytes; // owned; null while empty
    vn_turn_entry entry;
};

// Appends `len` bytes, queueing the batch on `queue` when it was empty.
// Returns true when the batch has grown enough to be written at once rather
// than at the end of the turn.
[[nodiscard]] bool vn_chunk_batch_add(vn_chunk_batch *batch, vn_turn_queue *queue, const uint8_t *data,
                                      uint64_t len);
// Takes the gathered bytes over (a malloc'd block) and empties the batch, off
// `queue`. Returns false, leaving the outputs alone, when it is empty.
[[nodiscard]] bool vn_chunk_batch_take(vn_chunk_batch *batch, vn_turn_queue *queue, uint8_t **block,
                                       uint64_t *len);
// Drops what the batch holds, off `queue`.
void vn_chunk_batch_drop(vn_chunk_batch *batch, vn_turn_queue *queue);
