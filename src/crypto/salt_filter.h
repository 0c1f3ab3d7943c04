// Process-wide replay filter of client stream salts and QUIC init datagram
// salts: two alternating Bloom filters. Created once at start-up, consulted and
// updated once per tunnel and once per authenticated init datagram. Every worker
// thread shares the one filter, so a stream replayed to any of them is refused;
// one mutex guards it (held for a few hash probes per call, and for one clear
// of a half when the halves rotate).
#pragma once

#include <bloom.h>
#include <cstdint>

struct vn_salt_filter {
    bloom halves[2];      // the two alternating filters
    int32_t counts[2];    // salts added to each half since it was last cleared
    int32_t current;      // 0 or 1: the half that receives additions
    int32_t half_entries; // capacity of one half: requested entries / 2
    double error;         // false-positive rate of each half
};

// Sizes each half for entries / 2 salts at false-positive rate `error`
// (libbloom wants at least 1000 entries per half).
// A failure leaves the filter unready; check and add then answer -1.
void vn_salt_filter_init(int32_t entries, double error);
// Called (under the filter's lock, so it must not call back into the filter)
// each time the halves rotate; nullptr for none.
void vn_salt_filter_on_rotate(void (*hook)());
// 1 possibly seen, 0 not seen, -1 a half is not ready.
[[nodiscard]] int vn_salt_filter_check(const void *bytes, int32_t length);
// 0, or -1 when the current half is not ready. After half_entries additions
// to a half, the other half is cleared and receives the following ones.
int vn_salt_filter_add(const void *bytes, int32_t length);
// The tunnel's replay test as one step under the lock: the check's result, and
// when it is not 1 the salt is added. Two workers testing the same salt at the
// same moment thus never both see it as new.
[[nodiscard]] int vn_salt_filter_check_add(const void *bytes, int32_t length);
// The filter in a file, so that a restart does not forget recent salts.
// Save writes it under a temporary name beside `path` (owner-only) and
// renames it over `path`; the halves are copied under the lock and written
// after it is released. Returns 0, or -1 with errno set.
[[nodiscard]] int vn_salt_filter_save(const char *path);

enum vn_salt_state_result : uint8_t {
    VN_SALT_STATE_LOADED = 0,     // the filter now holds the saved salts
    VN_SALT_STATE_MISSING = 1,    // no such file (errno kept)
    VN_SALT_STATE_UNREADABLE = 2, // cannot be read (errno kept)
    VN_SALT_STATE_DAMAGED = 3,    // short, altered, or saved by a filter of another size
};

// Loads a file written by save into the ready filter. Anything but LOADED
// leaves the filter as it was (empty at start-up). Call before any worker runs.
[[nodiscard]] vn_salt_state_result vn_salt_filter_load(const char *path);

// Releases both halves; init may follow again.
void vn_salt_filter_free();
// The one instance, read-only, for inspection while no other thread uses it.
[[nodiscard]] const vn_salt_filter *vn_salt_filter_state();
