// The encrypted stream format at bulk: what sealing and opening cost per byte
// once the chunk size has grown to its maximum, in the 256 KiB blocks that
// the tunnel reads. Compare with aes_gcm_limit to see the overhead around
// the cipher (contexts, copies, allocations).
#include "crypto/stream_cipher.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <vector>

namespace
{

constexpr uint64_t k_block = 262144;
constexpr uint16_t k_segment = 65483; // loopback's MSS

// Seals enough writes for the chunk size to reach its maximum.
void warm_up(vn_stream_cipher *enc, const std::vector<uint8_t> &data)
{
    for (int i = 0; i < 8; ++i) {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        if (vn_stream_cipher_encrypt(enc, data.data(), data.size(), &out, &out_len) == 0)
            free(out);
    }
}

void stream_seal(benchmark::State &state)
{
    if (sodium_init() < 0)
        state.SkipWithError("sodium_init");
    std::vector<uint8_t> data(k_block, 0x33);
    vn_stream_cipher *enc = vn_stream_cipher_new("bench-psk", k_segment);
    warm_up(enc, data);
    for (auto _ : state) {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        if (vn_stream_cipher_encrypt(enc, data.data(), data.size(), &out, &out_len) != 0) {
            state.SkipWithError("encrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out);
        free(out);
    }
    vn_stream_cipher_free(enc);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_block));
}

// Opens a pre-sealed stream fed in blocks of k_block wire bytes, as the
// tunnel's reads would deliver it.
void stream_open(benchmark::State &state)
{
    if (sodium_init() < 0)
        state.SkipWithError("sodium_init");
    std::vector<uint8_t> data(k_block, 0x33);
    vn_stream_cipher *enc = vn_stream_cipher_new("bench-psk", k_segment);
    std::vector<uint8_t> wire;
    for (int i = 0; i < 64; ++i) {
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        if (vn_stream_cipher_encrypt(enc, data.data(), data.size(), &out, &out_len) != 0) {
            state.SkipWithError("encrypt failed");
            return;
        }
        wire.insert(wire.end(), out, out + out_len);
        free(out);
    }
    vn_stream_cipher_free(enc);
    vn_stream_cipher *dec = nullptr;
    uint64_t at = 0, plain_bytes = 0;
    for (auto _ : state) {
        if (!dec || at >= wire.size()) {
            state.PauseTiming();
            vn_stream_cipher_free(dec);
            dec = vn_stream_cipher_new("bench-psk", k_segment);
            at = 0;
            state.ResumeTiming();
        }
        uint64_t n = std::min<uint64_t>(k_block, wire.size() - at);
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        vn_encrypt_result r =
            vn_stream_cipher_decrypt(dec, wire.data() + at, n, &out, &out_len, nullptr, nullptr);
        if (r == VN_ENCRYPT_RESULT_FAILED) {
            state.SkipWithError("decrypt failed");
            break;
        }
        at += n;
        plain_bytes += out_len;
        free(out);
    }
    vn_stream_cipher_free(dec);
    state.SetBytesProcessed(static_cast<int64_t>(plain_bytes));
}

} // namespace

// BENCH_ITERATIONS fixes the iteration count, so that instruction counts
// under valgrind --tool=callgrind compare between builds.
int main(int argc, char **argv)
{
    benchmark::internal::Benchmark *runs[] = {benchmark::RegisterBenchmark("stream_seal", stream_seal),
                                              benchmark::RegisterBenchmark("stream_open", stream_open)};
    if (const char *n = std::getenv("BENCH_ITERATIONS"))
        for (auto *b : runs)
            b->Iterations(std::atoll(n));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
