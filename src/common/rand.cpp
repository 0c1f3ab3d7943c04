// Seeding of the rand()-compatible generator; the generator itself is inline
// in the header.
#include "common/rand.h"

namespace
{

constexpr int TABLE = 31;
constexpr int SEPARATION = 3;
constexpr int WARM_UP = 10 * TABLE;

constexpr vn_rand_state seeded(unsigned int seed)
{
    vn_rand_state s{};
    int64_t word = static_cast<int32_t>(seed == 0 ? 1 : seed);
    s.table[0] = static_cast<uint32_t>(word);
    for (int i = 1; i < TABLE; i++) {
        // 16807 * word mod (2^31 - 1) without overflow (Schrage); the
        // division truncates toward zero as the original does for seeds
        // that read as negative.
        int64_t hi = word / 127773, lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0)
            word += 2147483647;
        s.table[i] = static_cast<uint32_t>(word);
    }
    s.front = SEPARATION;
    s.rear = 0;
    for (int i = 0; i < WARM_UP; i++) {
        s.table[s.front] += s.table[s.rear];
        s.front = static_cast<uint8_t>((s.front + 1) % TABLE);
        s.rear = static_cast<uint8_t>((s.rear + 1) % TABLE);
    }
    return s;
}

} // namespace

// One generator per thread (each worker draws its own sequence without a
// lock). Never seeded, the sequence is that of seed 1, computed at compile time so
// no start-up code has to run first.
constinit thread_local vn_rand_state vn_rand_global = seeded(1);

void vn_srand(unsigned int seed)
{
    vn_rand_global = seeded(seed);
}
