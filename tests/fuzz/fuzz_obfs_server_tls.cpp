// Server: TLS obfuscation decoding of a client's first and later reads.
// Input: byte 0 picks the read size (see vn_fuzz_pieces), the rest is what
// the client sends.
#include "support.h"

#include "obfs/obfs_tls.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vn_fuzz_obfs_input([] { return vn_obfs_tls_new(); }, false, data, size);
    return 0;
}
