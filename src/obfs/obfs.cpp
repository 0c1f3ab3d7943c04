// Creating and releasing an obfuscator of any kind.
#include "obfs/obfs.h"

#include "obfs/obfs_http.h"
#include "obfs/obfs_tls.h"

#include <cstdlib>
#include <cstring>

// Picks the client's kind once, at creation; release needs no kind, because each instance carries
// its own operations.
void vn_obfs_free(vn_obfs *obfs)
{
    if (!obfs)
        return;
    // The server's HTTP record owns no further memory and leaves this slot null.
    if (obfs->ops.destroy)
        obfs->ops.destroy(obfs);
    else
        free(obfs);
}

void vn_obfs_prepend_header(const char *header, size_t header_length, const uint8_t *data, uint64_t length,
                            uint8_t **out, uint64_t *out_length)
{
    auto *block = static_cast<uint8_t *>(malloc(header_length + length));
    memcpy(block, header, header_length);
    // An empty first write yields the header alone, and memcpy never sees a null `data`.
    if (length > 0)
        memcpy(block + header_length, data, length);
    *out = block;
    *out_length = header_length + length;
}

vn_obfs *vn_obfs_client_new(vn_obfs_type type, const char *host)
{
    switch (type) {
    case VN_OBFS_OFF: return nullptr;
    case VN_OBFS_HTTP: return vn_obfs_client_http_new(host);
    case VN_OBFS_TLS: return vn_obfs_client_tls_new(host);
    }
    // Reached only by values outside the enumerators.
    return nullptr;
}
