// Process-wide replay filter of client stream salts: two alternating Bloom filters.
#pragma once

#include <cstdint>

// Sizes each half for entries / 2 salts at false-positive rate `error`.
// A failure leaves the filter unready; check and add then answer -1.
void vn_salt_filter_init(int32_t entries, double error);
// 1 possibly seen, 0 not seen, -1 a half is not ready.
[[nodiscard]] int vn_salt_filter_check(const void *bytes, int32_t length);
// 0, or -1 when the current half is not ready.
int vn_salt_filter_add(const void *bytes, int32_t length);
void vn_salt_filter_free();
