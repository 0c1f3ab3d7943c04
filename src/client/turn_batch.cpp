// End-of-turn queues on check handles, and chunk batches on them.
#include "client/turn_batch.h"

#include "client/client_workers.h"
#include "common/list.h"

// A batch starts with room for a typical receive batch's chunks.
static constexpr uint64_t BATCH_START = 65536;
// A full batch leaves at once rather than growing without bound.
static constexpr uint64_t BATCH_LIMIT = 262144;

static void on_check(uv_check_t *check)
{
    // The head is read afresh on each pass and the entry is unlinked before its callback, so the
    // callback may free the owner or queue more work. Whatever it queues runs in this same drain.
    auto *queue = static_cast<vn_turn_queue *>(check->data);
    while (queue->head != nullptr) {
        vn_turn_entry *entry = queue->head;
        vn_turn_queue_remove(queue, entry);
        queue->run(entry);
    }
    uv_check_stop(check);
}

void vn_turn_queue_push(vn_turn_queue *queue, vn_turn_entry *entry)
{
    // Entries go in at the head, where on_check takes them, so the newest runs first.
    vn_list_push_front<&vn_turn_entry::next, &vn_turn_entry::prev>(queue->head, entry);
    entry->queued = true;
    if (!queue->check_ready) {
        uv_check_init(vn_client_loop(), &queue->check);
        uv_unref(reinterpret_cast<uv_handle_t *>(&queue->check));
        queue->check.data = queue;
        queue->check_ready = true;
    }
    uv_check_start(&queue->check, on_check);
}

void vn_turn_queue_remove(vn_turn_queue *queue, vn_turn_entry *entry)
{
    if (!entry->queued)
        return;
    vn_list_unlink<&vn_turn_entry::next, &vn_turn_entry::prev>(queue->head, entry);
    entry->queued = false;
}

bool vn_chunk_batch_add(vn_chunk_batch *batch, vn_turn_queue *queue, const uint8_t *data, uint64_t len)
{
    // A null buffer means that the batch is not queued. The queue's callback must therefore take
    // or drop the bytes: while they remain, later chunks would not queue the batch again. A first
    // chunk of 1,000 bytes reserves 65,536; one of 70,000 reserves 70,000.
    if (batch->bytes == nullptr) {
        batch->bytes = vn_buffer_new(len < BATCH_START ? BATCH_START : len);
        vn_turn_queue_push(queue, &batch->entry);
    }
    vn_buffer_append(batch->bytes, data, len);
    return batch->bytes->size >= BATCH_LIMIT;
}

bool vn_chunk_batch_take(vn_chunk_batch *batch, vn_turn_queue *queue, uint8_t **block, uint64_t *len)
{
    vn_buffer *bytes = batch->bytes;
    if (bytes == nullptr)
        return false;
    vn_turn_queue_remove(queue, &batch->entry);
    batch->bytes = nullptr;
    *block = bytes->data;
    *len = bytes->size;
    // The block now belongs to the caller, so only the buffer's record is freed.
    vn_buffer_free_shell(bytes);
    return true;
}

void vn_chunk_batch_drop(vn_chunk_batch *batch, vn_turn_queue *queue)
{
    vn_turn_queue_remove(queue, &batch->entry);
    if (batch->bytes != nullptr)
        vn_buffer_free(batch->bytes);
    batch->bytes = nullptr;
}
