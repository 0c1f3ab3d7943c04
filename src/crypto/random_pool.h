// Random bytes from the system's generator, fetched in blocks. Every new
// tunnel draws a salt, a first-padding length and often the padding itself;
// through randombytes_buf each of those is a getrandom system call of a few
// bytes. This hands out the same generator's bytes from a per-thread block
// refilled with one call. For values drawn on behalf of a connection (salts,
// padding, obfuscation tokens), not for long-lived secrets.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills `len` bytes at `out`.
void vn_random_bytes(void *out, size_t len);

// A uniformly distributed value in 0 .. upper_bound - 1 (0 when upper_bound < 2),
// drawn by rejection like randombytes_uniform.
uint32_t vn_random_uniform(uint32_t upper_bound);

// Drops what the calling thread's pool holds, so that the next draw comes
// straight from the generator (for tests that install a scripted one).
void vn_random_pool_discard();
