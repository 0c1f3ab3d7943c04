// The TCP tunnel: one accepted client connection and everything it carries.
#pragma once

#include <uv.h>

// The listener's connection callback (passed to uv_listen at start-up).
void vn_server_on_connection(uv_stream_t *server, int status);
