// Deterministic randomness for the fuzz targets: libsodium's generator is
// swapped for its own seeded stream (randombytes_buf_deterministic), and the
// rand()-style sequence is restarted before every input.
#include "support.h"

#include "common/log.h"
#include "common/rand.h"
#include "obfs/obfs.h"

#include <cstdlib>
#include <cstring>
#include <sodium.h>

static uint64_t draws;

static void seeded_buf(void *buf, size_t size)
{
    // Each draw gets its own seed (the draw number), so that two draws of the
    // same input never repeat each other's bytes.
    unsigned char seed[randombytes_SEEDBYTES] = {};
    draws++;
    memcpy(seed, &draws, sizeof draws);
    randombytes_buf_deterministic(buf, size, seed);
}

static uint32_t seeded_random()
{
    uint32_t value;
    seeded_buf(&value, sizeof value);
    return value;
}

static const char *seeded_name()
{
    return "fuzz-seeded";
}

static randombytes_implementation seeded = {
    seeded_name, seeded_random, nullptr, nullptr, seeded_buf, nullptr,
};

void vn_fuzz_init()
{
    randombytes_set_implementation(&seeded);
    if (sodium_init() < 0)
        __builtin_trap();
    vn_log_set_mask(VN_LOG_ERR | VN_LOG_WARN | VN_LOG_NOTIFY | VN_LOG_INFO | VN_LOG_VERBOSE | VN_LOG_TRACE);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    vn_fuzz_init();
    return 0;
}

void vn_fuzz_reset()
{
    draws = 0;
    vn_srand(1);
}

std::vector<size_t> vn_fuzz_pieces(uint8_t selector, size_t length)
{
    std::vector<size_t> pieces;
    if (selector == 0) {
        pieces.push_back(length);
        return pieces;
    }
    for (size_t at = 0; at < length; at += selector)
        pieces.push_back(length - at < selector ? length - at : selector);
    return pieces;
}

void vn_fuzz_decode(vn_obfs *obfs, uint8_t selector, const uint8_t *data, size_t size)
{
    for (size_t piece : vn_fuzz_pieces(selector, size)) {
        uint8_t *out = nullptr;
        uint64_t out_length = 0;
        vn_obfs_result r = obfs->ops.decode(obfs, data, piece, &out, &out_length);
        data += piece;
        if (r == VN_OBFS_OK) {
            if ((out == nullptr) != (out_length == 0))
                __builtin_trap();
            // Touch every byte so that ASan sees a short block.
            volatile uint8_t sink = 0;
            for (uint64_t i = 0; i < out_length; i++)
                sink = sink ^ out[i];
            free(out);
        }
        if (r == VN_OBFS_FOREIGN)
            return;
    }
}

void vn_fuzz_obfs_input(vn_obfs *(*make)(), bool client, const uint8_t *data, size_t size)
{
    if (size == 0)
        return;
    vn_fuzz_reset();
    vn_obfs *obfs = make();
    if (client) {
        static const uint8_t first[] = "first block";
        uint8_t *hello = nullptr;
        uint64_t hello_length = 0;
        if (obfs->ops.encode(obfs, first, sizeof first, &hello, &hello_length) == VN_OBFS_OK)
            free(hello);
    }
    vn_fuzz_decode(obfs, data[0], data + 1, size - 1);
    vn_obfs_free(obfs);
}
