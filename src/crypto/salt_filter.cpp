// PLACEHOLDER until the salt filter lands.
#include "crypto/salt_filter.h"

void vn_salt_filter_init(int32_t, double) {}
int vn_salt_filter_check(const void *, int32_t) { return -1; }
int vn_salt_filter_add(const void *, int32_t) { return -1; }
void vn_salt_filter_free() {}
