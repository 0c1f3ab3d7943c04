// Heap handles and self-owning requests: the two ownership rules every module
// of the loop follows, written once.
//
// A libuv handle is its own heap record (malloc/calloc) whose user data points
// at its owner. The owner closes it with vn_handle_close: the user data is
// cleared first, so a callback that libuv still delivers before the close
// completes finds no owner; the close callback frees the record; the owner's
// pointer is emptied at once, so the owner never touches the handle again.
//
// A request (lookup, write) owns itself and is freed by its completion; the
// owner keeps only a back reference, and cuts the request loose by emptying
// both (vn_write_req_detach, vn_dns_req_detach): its completion then finds
// no owner and frees only itself.
#pragma once

#include <uv.h>

// Close callback of a heap handle: frees the record, nothing else.
void vn_handle_free(uv_handle_t *handle);

// Clears the handle's user data, asks the loop to close it (which also stops
// a timer, a poll or a read) and empties `handle`. The record is freed by the
// close callback on a later loop turn. A null `handle` is left alone.
template <typename Handle> void vn_handle_close(Handle *&handle)
{
    if (handle == nullptr)
        return;
    auto *h = reinterpret_cast<uv_handle_t *>(handle);
    h->data = nullptr;
    uv_close(h, vn_handle_free);
    handle = nullptr;
}
