// The handover queue: one lock around a list and its byte count.
#include "quic/datagram_queue.h"

#include <cstdlib>
#include <cstring>

int vn_datagram_queue_init(vn_datagram_queue *queue, size_t cap)
{
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->bytes = 0;
    queue->cap = cap;
    return uv_mutex_init(&queue->lock);
}

bool vn_datagram_queue_push(vn_datagram_queue *queue, const struct sockaddr *from, const uint8_t *data,
                            size_t len)
{
    size_t addr_len;
    if (from->sa_family == AF_INET)
        addr_len = sizeof(sockaddr_in);
    else if (from->sa_family == AF_INET6)
        addr_len = sizeof(sockaddr_in6);
    else
        return false;
    // Copied before the lock is taken, so the reading thread holds it only
    // for the link; a refused copy is the price of not checking the cap twice.
    auto *item = static_cast<vn_datagram_queue_item *>(malloc(sizeof(vn_datagram_queue_item) + len));
    if (item == nullptr)
        return false;
    item->next = nullptr;
    memset(&item->from, 0, sizeof(item->from));
    memcpy(&item->from, from, addr_len);
    item->len = len;
    if (len != 0)
        memcpy(vn_datagram_queue_data(item), data, len);

    // Each datagram is charged with its record too, so that the cap bounds
    // what a flood of tiny datagrams holds, not only their payload.
    size_t cost = sizeof(vn_datagram_queue_item) + len;
    uv_mutex_lock(&queue->lock);
    bool fits = cost <= queue->cap - queue->bytes;
    if (fits) {
        queue->bytes += cost;
        if (queue->tail != nullptr)
            queue->tail->next = item;
        else
            queue->head = item;
        queue->tail = item;
    }
    uv_mutex_unlock(&queue->lock);
    if (!fits)
        free(item);
    return fits;
}

vn_datagram_queue_item *vn_datagram_queue_take(vn_datagram_queue *queue)
{
    uv_mutex_lock(&queue->lock);
    vn_datagram_queue_item *items = queue->head;
    queue->head = nullptr;
    queue->tail = nullptr;
    queue->bytes = 0;
    uv_mutex_unlock(&queue->lock);
    return items;
}
