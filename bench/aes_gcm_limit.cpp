// The ceiling for the server's bulk relay: AES-128-GCM opening on one core
// through OpenSSL's EVP interface, one context keyed once, a fresh nonce per
// message, messages the size of the largest chunk payload the stream writer
// produces. bench/e2e.sh divides the server's bytes per CPU-second by this.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

struct ctx_deleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter>;

constexpr size_t k_tag = 16;

// Seals `msg` under `nonce`; the output is ciphertext then tag.
bool seal(const std::array<uint8_t, 16> &key, const std::array<uint8_t, 12> &nonce,
          const std::vector<uint8_t> &msg, std::vector<uint8_t> &out)
{
    ctx_ptr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    out.resize(msg.size() + k_tag);
    return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) == 1 &&
           EVP_EncryptUpdate(ctx.get(), out.data(), &n, msg.data(), static_cast<int>(msg.size())) == 1 &&
           EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, k_tag, out.data() + msg.size()) == 1;
}

void aes_128_gcm_open(benchmark::State &state)
{
    const size_t len = static_cast<size_t>(state.range(0));
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 12> nonce{};
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> msg(len, 0x5a), sealed, plain(len);
    if (!seal(key, nonce, msg, sealed)) {
        state.SkipWithError("sealing failed");
        return;
    }
    ctx_ptr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, key.data(), nullptr) != 1) {
        state.SkipWithError("context set-up failed");
        return;
    }
    for (auto _ : state) {
        int n = 0, fin = 0;
        // The same nonce every time keeps the tag valid; the work per message
        // (IV set-up, GHASH and CTR over len bytes, tag check) is what a fresh
        // nonce would cost.
        bool ok = EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                  EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(), static_cast<int>(len)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, k_tag, sealed.data() + len) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &fin) == 1;
        if (!ok) {
            state.SkipWithError("tag check failed");
            return;
        }
        benchmark::DoNotOptimize(plain.data());
    }
    if (std::memcmp(plain.data(), msg.data(), len) != 0)
        state.SkipWithError("plaintext differs");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

} // namespace

BENCHMARK(aes_128_gcm_open)->Arg(16383)->Arg(1400);

BENCHMARK_MAIN();
