// PLACEHOLDER until the resolver module lands: no channel yet.
#include "dns/resolver.h"

int vn_resolver_setup(uv_loop_t *) { return 0; }

ares_channel vn_resolver_channel() { return nullptr; }
