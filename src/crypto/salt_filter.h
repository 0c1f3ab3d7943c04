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
// 1 possibly seen, 0 not seen, -1 a half is not ready.
[[nodiscard]] int vn_salt_filter_check(const void *bytes, int32_t length);
// 0, or -1 when the current half is not ready. After half_entries additions
// to a half, the other half is cleared and receives the following ones.
int vn_salt_filter_add(const void *bytes, int32_t length);
// The tunnel's replay test as one step under the lock: the check's result, and
// when it is not 1 the salt is added. Two workers testing the same salt at the
// same moment thus never both see it as new.
[[nodiscard]] int vn_salt_filter_check_add(const void *bytes, int32_t length);
// Releases both halves; init may follow again.
void vn_salt_filter_free();
// The one instance, read-only, for inspection while no other thread uses it.
[[nodiscard]] const vn_salt_filter *vn_salt_filter_state();
