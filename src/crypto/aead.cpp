// AES-128-GCM through OpenSSL's EVP interface: one fresh context per call, or
// a context prepared once per key for the stream hot path.
#include "crypto/aead.h"

#include <memory>
#include <openssl/evp.h>

namespace
{

struct ctx_deleter {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, ctx_deleter>;

// EVP lengths are int; every caller here stays far below that, but a larger
// value must fail rather than be truncated.
constexpr uint64_t MAX_EVP_LEN = 0x7fffffff;

// A context with the key schedule set and a 12-byte IV length; null on failure.
ctx_ptr keyed_context(const uint8_t *key, bool sealing)
{
    ctx_ptr ctx(EVP_CIPHER_CTX_new());
    int enc = sealing ? 1 : 0;
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(VN_AEAD_NONCE_SIZE),
                            nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nullptr, enc) != 1)
        return nullptr;
    return ctx;
}

// One message on a keyed sealing context; a null key in the init keeps the
// schedule, so only the nonce restarts the message.
int seal_with(EVP_CIPHER_CTX *ctx, uint8_t *out, uint64_t *out_len, const uint8_t *plaintext,
              uint64_t plaintext_len, const uint8_t *ad, uint64_t ad_len, const uint8_t *nonce)
{
    int len = 0;
    if (plaintext_len > MAX_EVP_LEN || ad_len > MAX_EVP_LEN ||
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1)
        return -1;
    if (ad_len > 0 && EVP_EncryptUpdate(ctx, nullptr, &len, ad, static_cast<int>(ad_len)) != 1)
        return -1;
    if (EVP_EncryptUpdate(ctx, out, &len, plaintext, static_cast<int>(plaintext_len)) != 1 ||
        EVP_EncryptFinal_ex(ctx, out + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(VN_AEAD_TAG_SIZE),
                            out + plaintext_len) != 1)
        return -1;
    *out_len = plaintext_len + VN_AEAD_TAG_SIZE;
    return 0;
}

int open_with(EVP_CIPHER_CTX *ctx, uint8_t *out, uint64_t *out_len, const uint8_t *sealed,
              uint64_t sealed_len, const uint8_t *ad, uint64_t ad_len, const uint8_t *nonce)
{
    if (sealed_len < VN_AEAD_TAG_SIZE || sealed_len - VN_AEAD_TAG_SIZE > MAX_EVP_LEN || ad_len > MAX_EVP_LEN)
        return -1;
    uint64_t text_len = sealed_len - VN_AEAD_TAG_SIZE;
    int len = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1)
        return -1;
    if (ad_len > 0 && EVP_DecryptUpdate(ctx, nullptr, &len, ad, static_cast<int>(ad_len)) != 1)
        return -1;
    // The tag is copied by OpenSSL; the const_cast only satisfies its untyped ctrl argument.
    if (EVP_DecryptUpdate(ctx, out, &len, sealed, static_cast<int>(text_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(VN_AEAD_TAG_SIZE),
                            const_cast<uint8_t *>(sealed + text_len)) != 1 ||
        EVP_DecryptFinal_ex(ctx, out + len, &len) <= 0)
        return -1;
    *out_len = text_len;
    return 0;
}

} // namespace

int vn_aead_encrypt(uint8_t *out, uint64_t *out_len, const uint8_t *plaintext, uint64_t plaintext_len,
                    const uint8_t *ad, uint64_t ad_len, const uint8_t *nonce, const uint8_t *key)
{
    ctx_ptr ctx = keyed_context(key, true);
    return ctx ? seal_with(ctx.get(), out, out_len, plaintext, plaintext_len, ad, ad_len, nonce) : -1;
}

int vn_aead_decrypt(uint8_t *out, uint64_t *out_len, const uint8_t *sealed, uint64_t sealed_len,
                    const uint8_t *ad, uint64_t ad_len, const uint8_t *nonce, const uint8_t *key)
{
    // Too short to hold a tag: refused before any library call.
    if (sealed_len < VN_AEAD_TAG_SIZE)
        return -1;
    ctx_ptr ctx = keyed_context(key, false);
    return ctx ? open_with(ctx.get(), out, out_len, sealed, sealed_len, ad, ad_len, nonce) : -1;
}

// Creating a context and fetching the cipher costs about as much as sealing a
// few kilobytes; the streams seal two messages per chunk, so they keep one.
struct vn_aead_key {
    EVP_CIPHER_CTX *ctx;
    bool sealing;
};

vn_aead_key *vn_aead_key_new(const uint8_t *key, bool sealing)
{
    ctx_ptr ctx = keyed_context(key, sealing);
    return ctx ? new vn_aead_key{ctx.release(), sealing} : nullptr;
}

void vn_aead_key_free(vn_aead_key *prepared)
{
    if (!prepared)
        return;
    // The key schedule lives only inside the context, and freeing it
    // cleanses it: nothing of the key is left here to wipe.
    EVP_CIPHER_CTX_free(prepared->ctx);
    delete prepared;
}

int vn_aead_seal(vn_aead_key *prepared, uint8_t *out, uint64_t *out_len, const uint8_t *plaintext,
                 uint64_t plaintext_len, const uint8_t *nonce)
{
    if (!prepared->sealing)
        return -1;
    return seal_with(prepared->ctx, out, out_len, plaintext, plaintext_len, nullptr, 0, nonce);
}

int vn_aead_open(vn_aead_key *prepared, uint8_t *out, uint64_t *out_len, const uint8_t *sealed,
                 uint64_t sealed_len, const uint8_t *nonce)
{
    if (prepared->sealing)
        return -1;
    return open_with(prepared->ctx, out, out_len, sealed, sealed_len, nullptr, 0, nonce);
}
