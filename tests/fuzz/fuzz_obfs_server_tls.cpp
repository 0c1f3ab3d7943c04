// Server: TLS obfuscation decoding of a client's first and later reads.
// Input: byte 0 picks the read size (see vn_fuzz_pieces), the rest is what
// the client sends.
#include "support.h"

#include "obfs/obfs_tls.h"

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
    vn_obfs *obfs = vn_obfs_tls_new();
    vn_fuzz_decode(obfs, data[0], data + 1, size - 1);
    vn_obfs_free(obfs);
    return 0;
}
