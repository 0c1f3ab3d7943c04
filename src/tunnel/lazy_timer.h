// A one-shot timer whose deadline moves at nearly every read and write of a
// tunnel. Moving a libuv timer is a removal from and an insertion into the
// loop's timer heap; here a later deadline is only noted, and the callback,
// when it runs before that deadline, waits out the rest of it. An earlier
// deadline or another callback still restarts the timer at once, so the
// callback runs when the latest deadline set passes, as if the timer had been
// restarted every time.
#pragma once

#include <cstdint>
#include <uv.h>

// Sets the deadline to timeout_ms from the loop's now, with callback cb;
// *due keeps the deadline (loop time) for vn_lazy_timer_expired.
void vn_lazy_timer_set(uv_timer_t *timer, uint64_t *due, uv_timer_cb cb, uint64_t timeout_ms);

// For the start of the callback: true when the deadline has passed; false
// after re-arming the timer for the rest of the time, and the callback returns.
[[nodiscard]] bool vn_lazy_timer_expired(uv_timer_t *timer, uint64_t due);
