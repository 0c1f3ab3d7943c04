// Client: HTTP obfuscation decoding of what a server (or anyone in
// between) sends back after the client's first write.
// Input: byte 0 picks the read size (see vn_fuzz_pieces), the rest is what
// the server sends.
#include "support.h"

#include "obfs/obfs_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vn_fuzz_obfs_input([] { return vn_obfs_client_http_new("example.com"); }, true, data, size);
    return 0;
}
