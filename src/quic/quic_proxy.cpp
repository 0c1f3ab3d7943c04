// PLACEHOLDER until the QUIC proxy lands: nothing is served on UDP yet.
#include "quic/quic_proxy.h"

void vn_quic_proxy_start(const struct sockaddr *, const char *) {}
void vn_quic_proxy_start_fd(int, const char *) {}
