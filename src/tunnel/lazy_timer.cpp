/*
 * Avoids timer restarts when a deadline moves later: the setter records it in the caller's
 * variable, and the callback must pass that value to the expiry check before acting.
 */
#include "tunnel/lazy_timer.h"

void vn_lazy_timer_set(uv_timer_t *timer, uint64_t *due, uv_timer_cb cb, uint64_t timeout_ms)
{
    *due = uv_now(timer->loop) + timeout_ms;
    // Armed for no later than the new deadline: the callback catches up.
    if (timer->timer_cb == cb && uv_is_active(reinterpret_cast<uv_handle_t *>(timer)) != 0 &&
        uv_timer_get_due_in(timer) <= timeout_ms)
        return;
    // With 5000 ms left, a timeout of 3000 gets here; 8000 returns above.
    uv_timer_stop(timer);
    uv_timer_start(timer, cb, timeout_ms, 0);
}

bool vn_lazy_timer_expired(uv_timer_t *timer, uint64_t due)
{
    uint64_t now = uv_now(timer->loop);
    if (now >= due)
        return true;
    uv_timer_start(timer, timer->timer_cb, due - now, 0);
    return false;
}
