// The platform's non-cryptographic rand() sequence without its lock: the
// additive feedback generator of degree 31 and separation 3, seeded by a
// Lehmer generator and run 310 steps ahead. vn_rand() after vn_srand(s) gives
// exactly what rand() gives after srand(s); never seeded, it gives what
// rand() gives in a fresh process. The first-chunk padding shaping draws a
// few thousand values per new stream, and rand()'s lock was a tenth of a
// client's time. The state is per thread, so no locking is needed.
#pragma once

#include <cstdint>

struct vn_rand_state {
    uint32_t table[31]; // words added with 32-bit wrap-around
    uint8_t front;      // always 3 ahead of rear, modulo 31
    uint8_t rear;
};

// The calling thread's generator, drawn from by vn_rand and reset by vn_srand.
// constinit here too: its initial value is a constant, so other files reach it
// directly rather than through the wrapper that would run a dynamic initialiser.
extern constinit thread_local vn_rand_state vn_rand_global;

// Restarts the sequence as srand(seed) does (a seed of 0 acts as 1).
void vn_srand(unsigned int seed);

// The next value of `s`, 0 .. 2147483647. A caller that draws thousands of
// values in a loop may copy vn_rand_global, draw from the copy and store it
// back, so that the state stays in registers.
inline int vn_rand_next(vn_rand_state &s)
{
    uint32_t value = s.table[s.front] += s.table[s.rear];
    s.front = s.front == 30 ? 0 : static_cast<uint8_t>(s.front + 1);
    s.rear = s.rear == 30 ? 0 : static_cast<uint8_t>(s.rear + 1);
    return static_cast<int>(value >> 1);
}

// The process's next value, 0 .. 2147483647.
inline int vn_rand()
{
    return vn_rand_next(vn_rand_global);
}
