// Client: HTTP obfuscation decoding of what a server (or anyone in
// between) sends back after the client's first write.
// Input: byte 0 picks the read size (see vn_fuzz_pieces), the rest is what
// the server sends.
#include "support.h"

#include "client/obfs_client.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vn_fuzz_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    vn_fuzz_reset();
    vn_obfs *obfs = vn_obfs_client_http_new("example.com");
    // The decoder checks the server's answer against the client's hello.
    static const uint8_t first[] = "first block";
    uint8_t *hello = nullptr;
    uint64_t hello_length = 0;
    if (obfs->ops.encode(obfs, first, sizeof first, &hello, &hello_length) == 0)
        free(hello);
    vn_fuzz_decode(obfs, data[0], data + 1, size - 1);
    vn_obfs_free(obfs);
    return 0;
}
