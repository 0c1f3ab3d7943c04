// Per-thread block of random bytes, handed out from its end.
#include "crypto/random_pool.h"

#include <cstring>
#include <sodium.h>

namespace
{

constexpr size_t POOL_SIZE = 4096;

struct pool {
    uint8_t bytes[POOL_SIZE];
    size_t left = 0;
};
thread_local pool random_pool;

// Takes `len` <= POOL_SIZE bytes in the order the generator produced them; a
// handed-out byte is wiped in the pool, so the pool never keeps a value that
// was already given away.
void take(uint8_t *out, size_t len)
{
    pool &p = random_pool;
    if (p.left < len) {
        randombytes_buf(p.bytes, POOL_SIZE);
        p.left = POOL_SIZE;
    }
    uint8_t *from = p.bytes + (POOL_SIZE - p.left);
    memcpy(out, from, len);
    sodium_memzero(from, len);
    p.left -= len;
}

} // namespace

void vn_random_bytes(void *out, size_t len)
{
    auto *dst = static_cast<uint8_t *>(out);
    while (len > 0) {
        size_t n = len < POOL_SIZE ? len : POOL_SIZE;
        take(dst, n);
        dst += n;
        len -= n;
    }
}

uint32_t vn_random_uniform(uint32_t upper_bound)
{
    if (upper_bound < 2)
        return 0;
    // Values below `min` would make some results more likely than others.
    uint32_t min = (1U + ~upper_bound) % upper_bound;
    uint32_t r;
    do {
        take(reinterpret_cast<uint8_t *>(&r), sizeof r);
    } while (r < min);
    return r % upper_bound;
}

void vn_random_pool_discard()
{
    pool &p = random_pool;
    sodium_memzero(p.bytes, POOL_SIZE);
    p.left = 0;
}
