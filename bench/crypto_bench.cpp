// Encryption throughput: the stream format against raw AES-128-GCM over the
// same bytes, plus the cost of one key derivation through each library that
// computes it with the streams' parameters. Run by hand:
//   build/release/bench/crypto_bench
// The ratios are printed at the end.
#include "common/rand.h"
#include "crypto/aead.h"
#include "crypto/kdf.h"
#include "crypto/stream_cipher.h"

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <sodium.h>
#include <string>
#include <vector>

namespace
{

constexpr const char *PSK = "benchmark-psk";
constexpr uint16_t SEGMENT = 1460;

std::map<std::string, double> &rates() // bytes per second, by benchmark name
{
    static std::map<std::string, double> r;
    return r;
}

std::map<std::string, double> &times() // nanoseconds of CPU time per iteration, by benchmark name
{
    static std::map<std::string, double> t;
    return t;
}

void record(benchmark::State &state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// A writer in steady state: past its first writes, chunks at the 16383 cap.
vn_stream_cipher *warm_writer()
{
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, SEGMENT);
    std::vector<uint8_t> data(65536, 0x5a);
    for (int i = 0; i < 16; i++) {
        writer->last_write = time(nullptr);
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        if (vn_stream_cipher_encrypt(writer, data.data(), data.size(), &out, &out_len) != 0)
            abort();
        free(out);
    }
    return writer;
}

void BM_StreamEncrypt(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size, 0xa5);
    vn_stream_cipher *writer = warm_writer();
    for (auto _ : state) {
        writer->last_write = time(nullptr);
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        if (vn_stream_cipher_encrypt(writer, data.data(), size, &out, &out_len) != 0)
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out);
        free(out);
    }
    record(state, size);
    vn_stream_cipher_free(writer);
}

void BM_StreamDecrypt(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size, 0xa5);
    // One long stream, sealed ahead in batches; each iteration opens one write.
    vn_stream_cipher *writer = vn_stream_cipher_new(PSK, SEGMENT);
    vn_stream_cipher *reader = vn_stream_cipher_new(PSK, SEGMENT);
    constexpr int BATCH = 256;
    std::vector<std::vector<uint8_t>> writes;
    auto seal_batch = [&] {
        writes.clear();
        for (int i = 0; i < BATCH; i++) {
            if (writer->last_write != 0)
                writer->last_write = time(nullptr); // no idle fallback while the batch is sealed
            uint8_t *out = nullptr;
            uint64_t out_len = 0;
            if (vn_stream_cipher_encrypt(writer, data.data(), size, &out, &out_len) != 0)
                abort();
            writes.emplace_back(out, out + out_len);
            free(out);
        }
    };
    seal_batch();
    size_t next = 0;
    for (auto _ : state) {
        if (next == writes.size()) {
            state.PauseTiming();
            seal_batch();
            next = 0;
            state.ResumeTiming();
        }
        const auto &w = writes[next++];
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        vn_encrypt_result r =
            vn_stream_cipher_decrypt(reader, w.data(), w.size(), &out, &out_len, nullptr, nullptr);
        if (r != VN_ENCRYPT_RESULT_OK)
            state.SkipWithError("decrypt failed");
        benchmark::DoNotOptimize(out);
        free(out);
    }
    record(state, size);
    vn_stream_cipher_free(writer);
    vn_stream_cipher_free(reader);
}

// The limit: the same bytes in 16383-byte pieces through one AES-128-GCM
// context keyed once, no framing, no allocation.
void BM_RawGcm(benchmark::State &state, bool encrypt)
{
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size + 16, 0xa5), out(size + 16);
    uint8_t key[16] = {1}, iv[12] = {2}, tag[16] = {};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv, encrypt ? 1 : 0);
    for (auto _ : state) {
        for (size_t at = 0; at < size; at += 16383) {
            int piece = static_cast<int>(std::min<size_t>(16383, size - at)), len = 0;
            iv[0]++;
            if (encrypt) {
                EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
                EVP_EncryptUpdate(ctx, out.data() + at, &len, data.data() + at, piece);
                EVP_EncryptFinal_ex(ctx, out.data() + at + len, &len);
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
            } else {
                EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
                EVP_DecryptUpdate(ctx, out.data() + at, &len, data.data() + at, piece);
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
                benchmark::DoNotOptimize(EVP_DecryptFinal_ex(ctx, out.data() + at + len, &len));
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    record(state, size);
}

void BM_RawGcmEncrypt(benchmark::State &state)
{
    BM_RawGcm(state, true);
}
void BM_RawGcmDecrypt(benchmark::State &state)
{
    BM_RawGcm(state, false);
}

// One message through a fresh context per call against the prepared key the
// streams keep: what the per-call context costs at header and chunk sizes.
void BM_AeadFreshContext(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size, 0xa5), out(size + 16);
    uint8_t key[32] = {1}, nonce[12] = {2};
    for (auto _ : state) {
        uint64_t len = 0;
        nonce[0]++;
        if (vn_aead_encrypt(out.data(), &len, data.data(), size, nullptr, 0, nonce, key) != 0)
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    record(state, size);
}

void BM_AeadPreparedKey(benchmark::State &state)
{
    size_t size = static_cast<size_t>(state.range(0));
    std::vector<uint8_t> data(size, 0xa5), out(size + 16);
    uint8_t key[32] = {1}, nonce[12] = {2};
    vn_aead_key *prepared = vn_aead_key_new(key, true);
    for (auto _ : state) {
        uint64_t len = 0;
        nonce[0]++;
        if (vn_aead_seal(prepared, out.data(), &len, data.data(), size, nonce) != 0)
            state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    vn_aead_key_free(prepared);
    record(state, size);
}

void BM_KeyDerivation(benchmark::State &state)
{
    uint8_t salt[16] = {9}, first = 0;
    for (auto _ : state) {
        vn_stream_cipher *reader = vn_stream_cipher_new(PSK, SEGMENT);
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        salt[0]++;
        (void)vn_stream_cipher_decrypt(reader, salt, 16, &out, &out_len, nullptr, nullptr);
        (void)vn_stream_cipher_decrypt(reader, &first, 1, &out, &out_len, nullptr, nullptr);
        if (reader->phase == 0)
            state.SkipWithError("derivation failed");
        vn_stream_cipher_free(reader);
    }
}

// The derivation alone, on the same psk and a changing salt: libsodium's
// crypto_pwhash (a fresh mapping of its work area per call), libargon2 with
// its own allocation per call, and vn_kdf_derive (libargon2 on a reused
// per-thread block).
void BM_CryptoPwhash(benchmark::State &state)
{
    uint8_t salt[16] = {9}, key[32];
    for (auto _ : state) {
        salt[0]++;
        if (crypto_pwhash(key, sizeof key, PSK, strlen(PSK), salt, 3, 8192, crypto_pwhash_ALG_ARGON2ID13) !=
            0)
            state.SkipWithError("crypto_pwhash failed");
        benchmark::DoNotOptimize(key);
    }
}

void BM_Argon2idHashRaw(benchmark::State &state)
{
    uint8_t salt[16] = {9}, key[32];
    for (auto _ : state) {
        salt[0]++;
        if (argon2id_hash_raw(3, 8, 1, PSK, strlen(PSK), salt, sizeof salt, key, sizeof key) != ARGON2_OK)
            state.SkipWithError("argon2id_hash_raw failed");
        benchmark::DoNotOptimize(key);
    }
}

void BM_KdfDerive(benchmark::State &state)
{
    uint8_t salt[16] = {9}, key[32];
    for (auto _ : state) {
        salt[0]++;
        if (vn_kdf_derive(key, reinterpret_cast<const uint8_t *>(PSK), strlen(PSK), salt) != 0)
            state.SkipWithError("vn_kdf_derive failed");
        benchmark::DoNotOptimize(key);
    }
}

// A new stream's first write, small enough that its padding is shaped bit by
// bit (the common case for a request): key derivation, sealing, shaping.
// Shaping's share is this minus BM_KeyDerivation.
void BM_FirstChunk(benchmark::State &state)
{
    std::vector<uint8_t> request(200, 0x47);
    for (auto _ : state) {
        vn_stream_cipher *writer = vn_stream_cipher_new(PSK, SEGMENT);
        uint8_t *out = nullptr;
        uint64_t out_len = 0;
        if (vn_stream_cipher_encrypt(writer, request.data(), request.size(), &out, &out_len) != 0)
            state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out);
        free(out);
        vn_stream_cipher_free(writer);
    }
}

// One draw from the C library's rand() (a lock per call) against vn_rand(),
// which yields the same sequence. Each runs on its own, unseeded state.
void BM_GlibcRand(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(rand());
}

void BM_VnRand(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(vn_rand());
}

BENCHMARK(BM_StreamEncrypt)->Arg(16384)->Arg(65536);
BENCHMARK(BM_RawGcmEncrypt)->Arg(16384)->Arg(65536);
BENCHMARK(BM_StreamDecrypt)->Arg(16384)->Arg(65536);
BENCHMARK(BM_RawGcmDecrypt)->Arg(16384)->Arg(65536);
BENCHMARK(BM_AeadFreshContext)->Arg(7)->Arg(16383);
BENCHMARK(BM_AeadPreparedKey)->Arg(7)->Arg(16383);
BENCHMARK(BM_KeyDerivation);
BENCHMARK(BM_CryptoPwhash);
BENCHMARK(BM_Argon2idHashRaw);
BENCHMARK(BM_KdfDerive);
BENCHMARK(BM_FirstChunk);
BENCHMARK(BM_GlibcRand);
BENCHMARK(BM_VnRand);

// Collects bytes/s per benchmark so the ratios can be printed after the
// table; with repetitions the median is used.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && !(run.run_type == Run::RT_Iteration && run.repetitions <= 1))
                continue;
            // CPU time: the machine these run on is often shared and busy.
            times()[run.run_name.str()] = run.GetAdjustedCPUTime(); // every benchmark here is in ns
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end())
                rates()[run.run_name.str()] = it->second.value;
        }
    }
};

void print_ratio(const char *what, const char *stream, const char *raw, int size)
{
    std::string s = std::string(stream) + "/" + std::to_string(size);
    std::string r = std::string(raw) + "/" + std::to_string(size);
    if (rates().count(s) && rates().count(r) && rates()[r] > 0)
        printf("%s %6d bytes: %.2f\n", what, size, rates()[s] / rates()[r]);
}

// How many times longer `slow` took per iteration than `fast`.
void print_speedup(const char *what, const std::string &slow, const std::string &fast)
{
    if (times().count(slow) && times().count(fast) && times()[fast] > 0)
        printf("%s: %.2f (%.0f ns / %.0f ns)\n", what, times()[slow] / times()[fast], times()[slow],
               times()[fast]);
}

} // namespace

int main(int argc, char **argv)
{
    if (sodium_init() < 0)
        return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int size : {16384, 65536}) {
        print_ratio("stream/raw encrypt", "BM_StreamEncrypt", "BM_RawGcmEncrypt", size);
        print_ratio("stream/raw decrypt", "BM_StreamDecrypt", "BM_RawGcmDecrypt", size);
    }
    for (int size : {7, 16383})
        print_ratio("fresh context/prepared key", "BM_AeadFreshContext", "BM_AeadPreparedKey", size);
    print_speedup("key derivation, crypto_pwhash time / vn_kdf_derive", "BM_CryptoPwhash", "BM_KdfDerive");
    print_speedup("key derivation, argon2id_hash_raw time / vn_kdf_derive", "BM_Argon2idHashRaw",
                  "BM_KdfDerive");
    print_speedup("first chunk with shaping, time / key derivation alone", "BM_FirstChunk",
                  "BM_KeyDerivation");
    print_speedup("one draw, rand() time / vn_rand()", "BM_GlibcRand", "BM_VnRand");
    benchmark::Shutdown();
    return 0;
}
