// Replay filter of client stream salts: two Bloom filters taking turns, so a
// salt is remembered for between one and two halves' worth of later salts.
#include "crypto/salt_filter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Answers whether a salt was probably seen before, using two Bloom filters held in one static
// instance. Additions go to the current half while lookups consult both, and a full half hands
// over to the other, which is cleared first. The public check, add and check_add calls take the
// mutex and leave the work to the _locked helpers, which expect it to be held. Save and load move
// the bits and counters to and from a file, and load accepts only an image that matches the filter
// init has already built.
static vn_salt_filter filter;
static std::mutex filter_lock;
// The filter sits below the metrics (the client links it too), so whoever
// counts rotations says so here.
static void (*rotation_hook)() = nullptr;

void vn_salt_filter_on_rotate(void (*hook)())
{
    std::lock_guard<std::mutex> hold(filter_lock);
    rotation_hook = hook;
}

void vn_salt_filter_init(int32_t entries, double error)
{
    std::lock_guard<std::mutex> hold(filter_lock);
    filter.half_entries = entries / 2;
    filter.error = error;
    for (bloom &half : filter.halves)
        if (bloom_init(&half, filter.half_entries, error) != 0)
            return;
    filter.counts[0] = filter.counts[1] = 0;
    filter.current = 0;
}

static int check_locked(const void *bytes, int32_t length)
{
    // Both halves are asked because the half not receiving additions still holds the older salts.
    // A hit or a -1 from the first half settles the answer without probing the second.
    int seen = bloom_check(&filter.halves[0], bytes, length);
    if (seen != 0)
        return seen;
    return bloom_check(&filter.halves[1], bytes, length);
}

static int add_locked(const void *bytes, int32_t length)
{
    int cur = filter.current;
    if (bloom_add(&filter.halves[cur], bytes, length) == -1)
        return -1;
    // Every successful add counts, even of a salt already present. With 2000 entries a half takes
    // 1000: the 1000th add zeroes this half's count, makes the other half current and clears it.
    // The full half keeps its bits until its next turn, so a stored count stays below
    // half_entries, which load relies on.
    if (++filter.counts[cur] >= filter.half_entries) {
        filter.counts[cur] = 0;
        filter.current = 1 - cur;
        bloom_reset(&filter.halves[filter.current]);
        if (rotation_hook != nullptr)
            rotation_hook();
    }
    return 0;
}

int vn_salt_filter_check(const void *bytes, int32_t length)
{
    std::lock_guard<std::mutex> hold(filter_lock);
    return check_locked(bytes, length);
}

int vn_salt_filter_add(const void *bytes, int32_t length)
{
    std::lock_guard<std::mutex> hold(filter_lock);
    return add_locked(bytes, length);
}

int vn_salt_filter_check_add(const void *bytes, int32_t length)
{
    std::lock_guard<std::mutex> hold(filter_lock);
    int seen = check_locked(bytes, length);
    // A result of -1 also reaches the add, but the caller still gets the check's answer.
    if (seen != 1)
        add_locked(bytes, length);
    return seen;
}

void vn_salt_filter_free()
{
    std::lock_guard<std::mutex> hold(filter_lock);
    for (bloom &half : filter.halves)
        bloom_free(&half);
}

const vn_salt_filter *vn_salt_filter_state()
{
    return &filter;
}

// The state file: a header, the two halves' bits, and an unkeyed hash of
// everything before it that tells a damaged file from a good one.
namespace
{
constexpr char STATE_MAGIC[8] = {'V', 'N', 'S', 'A', 'L', 'T', '1', '\n'};

// The fields add up to 40 bytes with no gaps, and they are stored in the machine's own byte order.
struct state_header {
    char magic[8];
    int32_t half_entries;
    int32_t bytes; // of each half
    double error;
    int32_t counts[2];
    int32_t current;
    int32_t reserved;
};

constexpr size_t STATE_HASH = crypto_generichash_BYTES;
} // namespace

// A write may take only part of the data, so this continues from where the last one stopped; an
// interrupted call is simply repeated.
static bool write_all(int fd, const uint8_t *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

int vn_salt_filter_save(const char *path)
{
    std::vector<uint8_t> image;
    {
        std::lock_guard<std::mutex> hold(filter_lock);
        if (!filter.halves[0].ready || !filter.halves[1].ready) {
            errno = EINVAL;
            return -1;
        }
        state_header h{};
        memcpy(h.magic, STATE_MAGIC, sizeof h.magic);
        h.half_entries = filter.half_entries;
        // One size serves both halves, since init builds them with the same capacity and error
        // rate.
        h.bytes = filter.halves[0].bytes;
        h.error = filter.error;
        h.counts[0] = filter.counts[0];
        h.counts[1] = filter.counts[1];
        h.current = filter.current;
        auto bytes = static_cast<size_t>(h.bytes);
        // With B bytes per half, the bits start at offsets 40 and 40 + B, and the hash at 40 + 2B.
        image.resize(sizeof h + 2 * bytes + STATE_HASH);
        memcpy(image.data(), &h, sizeof h);
        memcpy(image.data() + sizeof h, filter.halves[0].bf, bytes);
        memcpy(image.data() + sizeof h + bytes, filter.halves[1].bf, bytes);
    }
    size_t body = image.size() - STATE_HASH;
    crypto_generichash(image.data() + body, STATE_HASH, image.data(), body, nullptr, 0);

    std::string temporary = std::string(path) + ".new";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, image.data(), image.size());
    // The close and unlink calls below can overwrite errno, so the first failure's value is kept
    // for the caller.
    int saved = errno;
    // A write error may surface only at close, so a failed close also prevents the rename.
    if (close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && rename(temporary.c_str(), path) != 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        (void)unlink(temporary.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

vn_salt_state_result vn_salt_filter_load(const char *path)
{
    // Never waits: a FIFO at the path is refused below, not read from.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? VN_SALT_STATE_MISSING : VN_SALT_STATE_UNREADABLE;
    struct stat st;
    std::vector<uint8_t> image;
    bool read_ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (read_ok) {
        image.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < image.size()) {
            ssize_t n = read(fd, image.data() + got, image.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        // A read that ends early leaves a shorter image, which the size and hash checks below
        // reject as damaged.
        image.resize(got);
    }
    int saved = errno;
    close(fd);
    if (!read_ok) {
        errno = saved;
        return VN_SALT_STATE_UNREADABLE;
    }

    std::lock_guard<std::mutex> hold(filter_lock);
    state_header h{};
    // This must precede the header copy and the subtraction for body, which would wrap around on a
    // shorter image.
    if (image.size() < sizeof h + STATE_HASH || !filter.halves[0].ready || !filter.halves[1].ready)
        return VN_SALT_STATE_DAMAGED;
    memcpy(&h, image.data(), sizeof h);
    auto bytes = static_cast<size_t>(filter.halves[0].bytes);
    size_t body = image.size() - STATE_HASH;
    uint8_t hash[STATE_HASH];
    crypto_generichash(hash, sizeof hash, image.data(), body, nullptr, 0);
    // Sizes are compared with the live filter, not just within the file, so the copies below fit
    // the allocated halves. current must be 0 or 1 because it indexes the halves.
    if (memcmp(h.magic, STATE_MAGIC, sizeof h.magic) != 0 || h.half_entries != filter.half_entries ||
        h.error != filter.error || h.bytes != filter.halves[0].bytes || body != sizeof h + 2 * bytes ||
        sodium_memcmp(hash, image.data() + body, sizeof hash) != 0 || (h.current != 0 && h.current != 1) ||
        h.counts[0] < 0 || h.counts[1] < 0 || h.counts[0] >= filter.half_entries ||
        h.counts[1] >= filter.half_entries)
        return VN_SALT_STATE_DAMAGED;
    // Nothing in the filter changes before this point, so each earlier return leaves it intact.
    memcpy(filter.halves[0].bf, image.data() + sizeof h, bytes);
    memcpy(filter.halves[1].bf, image.data() + sizeof h + bytes, bytes);
    filter.counts[0] = h.counts[0];
    filter.counts[1] = h.counts[1];
    filter.current = h.current;
    return VN_SALT_STATE_LOADED;
}
