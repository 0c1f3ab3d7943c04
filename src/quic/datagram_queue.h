// A locked queue that hands received datagrams from the thread that read them
// to the thread that owns their flow, with a cap on the bytes waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <uv.h>

// One queued datagram; its bytes follow the record in the same heap block.
struct vn_datagram_queue_item {
    vn_datagram_queue_item *next;
    union {
        sockaddr sa;
        sockaddr_in in;
        sockaddr_in6 in6;
    } from; // the sender as received (IPv4 or IPv6)
    size_t len;
};

// The datagram's bytes.
inline uint8_t *vn_datagram_queue_data(vn_datagram_queue_item *item)
{
    return reinterpret_cast<uint8_t *>(item + 1);
}

// Any thread may push; one thread takes. `bytes` counts each waiting datagram
// with its record (vn_datagram_queue_item), so the cap bounds memory held.
struct vn_datagram_queue {
    uv_mutex_t lock;
    vn_datagram_queue_item *head; // oldest first
    vn_datagram_queue_item *tail;
    size_t bytes;
    size_t cap; // a push that would take `bytes` beyond it is refused
};

// 0, or a libuv error when the lock cannot be made.
[[nodiscard]] int vn_datagram_queue_init(vn_datagram_queue *queue, size_t cap);

// Queues a copy of `len` bytes from `from` (AF_INET or AF_INET6). Returns
// false, and queues nothing, when they and their record would take the queue
// beyond its cap, when the address is of another family, or when memory runs
// out: the caller drops the datagram, as a full socket buffer would.
[[nodiscard]] bool vn_datagram_queue_push(vn_datagram_queue *queue, const struct sockaddr *from,
                                          const uint8_t *data, size_t len);

// Empties the queue and returns what it held, oldest first; the caller frees
// each item with free(). Null when it was empty.
[[nodiscard]] vn_datagram_queue_item *vn_datagram_queue_take(vn_datagram_queue *queue);
