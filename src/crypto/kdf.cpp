// Argon2id key derivation through libargon2 with a reused, wiped work area.
#include "crypto/kdf.h"

#include <argon2.h>
#include <cstdint>
#include <sodium.h>

namespace
{

constexpr uint32_t PASSES = 3;
constexpr uint32_t MEMORY_KIB = 8;
constexpr size_t WORK_AREA_SIZE = static_cast<size_t>(MEMORY_KIB) * 1024;

// The library asks for its memory once per derivation; mapping and unmapping
// 8 KiB per call is what made the library derivation expensive under load.
// One block per thread keeps concurrent derivations apart without a lock.
struct work_area {
    alignas(64) uint8_t bytes[WORK_AREA_SIZE];
    bool lent;
};
thread_local work_area thread_area;

int lend_work_area(uint8_t **memory, size_t size)
{
    work_area &area = thread_area;
    if (size > WORK_AREA_SIZE || area.lent) {
        *memory = nullptr;
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    }
    area.lent = true;
    *memory = area.bytes;
    return ARGON2_OK;
}

// The block holds every intermediate value of the derivation, from which the
// key follows: it never outlives the call unwiped.
void take_back_work_area(uint8_t *memory, size_t size)
{
    sodium_memzero(memory, size);
    thread_area.lent = false;
}

} // namespace

int vn_kdf_derive(uint8_t *key, const uint8_t *password, size_t password_len, const uint8_t *salt)
{
    argon2_context ctx{};
    ctx.out = key;
    ctx.outlen = VN_KDF_KEY_SIZE;
    // With no flags the library only reads the password.
    ctx.pwd = const_cast<uint8_t *>(password);
    ctx.pwdlen = static_cast<uint32_t>(password_len);
    ctx.salt = const_cast<uint8_t *>(salt);
    ctx.saltlen = VN_KDF_SALT_SIZE;
    ctx.t_cost = PASSES;
    ctx.m_cost = MEMORY_KIB;
    ctx.lanes = 1;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = lend_work_area;
    ctx.free_cbk = take_back_work_area;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int result = password_len > UINT32_MAX ? ARGON2_PWD_TOO_LONG : argon2_ctx(&ctx, Argon2_id);
    // A failure past the allocation may return without giving the block back.
    if (thread_area.lent)
        take_back_work_area(thread_area.bytes, WORK_AREA_SIZE);
    if (result != ARGON2_OK) {
        sodium_memzero(key, VN_KDF_KEY_SIZE);
        return -1;
    }
    return 0;
}
