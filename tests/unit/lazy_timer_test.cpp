// The tunnel's lazily moved timer: whatever the order of deadline changes,
// the callback runs once, when the latest deadline set has passed, never
// before it, and a change of callback or an earlier deadline takes effect at
// once rather than at the deadline the timer was armed for.
#include "tunnel/lazy_timer.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{

struct step {
    uint64_t at;      // ms after the start
    int callback;     // 0 or 1
    uint64_t timeout; // ms
};

struct firing {
    int callback;
    uint64_t at; // ms after the start, loop time
};

struct harness {
    uv_loop_t loop{};
    uv_timer_t timer{};
    uint64_t due = 0;
    uint64_t start = 0;
    std::vector<firing> fired;
    std::vector<step> steps;
    std::vector<std::unique_ptr<uv_timer_t>> drivers;
};

template <int Id> void on_fire(uv_timer_t *timer)
{
    auto *h = static_cast<harness *>(timer->data);
    if (!vn_lazy_timer_expired(timer, h->due))
        return;
    h->fired.push_back({Id, uv_now(&h->loop) - h->start});
}

void apply(harness *h, const step &s)
{
    vn_lazy_timer_set(&h->timer, &h->due, s.callback == 0 ? on_fire<0> : on_fire<1>, s.timeout);
}

void on_step(uv_timer_t *driver)
{
    auto *h = static_cast<harness *>(driver->loop->data);
    apply(h, *static_cast<const step *>(driver->data));
}

std::vector<firing> run(const std::vector<step> &steps)
{
    harness h;
    h.steps = steps;
    EXPECT_EQ(uv_loop_init(&h.loop), 0);
    h.loop.data = &h;
    uv_timer_init(&h.loop, &h.timer);
    h.timer.data = &h;
    uv_update_time(&h.loop);
    h.start = uv_now(&h.loop);
    for (const step &s : h.steps) {
        if (s.at == 0) {
            apply(&h, s);
            continue;
        }
        auto driver = std::make_unique<uv_timer_t>();
        uv_timer_init(&h.loop, driver.get());
        driver->data = const_cast<step *>(&s);
        uv_timer_start(driver.get(), on_step, s.at, 0);
        h.drivers.push_back(std::move(driver));
    }
    // Every timer is one-shot and every deadline finite: the loop ends.
    uv_run(&h.loop, UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t *>(&h.timer), nullptr);
    for (auto &d : h.drivers)
        uv_close(reinterpret_cast<uv_handle_t *>(d.get()), nullptr);
    uv_run(&h.loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&h.loop), 0);
    return h.fired;
}

struct lazy_case {
    std::string name;
    std::vector<step> steps;
    int callback;      // the one expected to fire, once
    uint64_t earliest; // it fires no earlier than this
    uint64_t before;   // and before this (generous: the machine may be loaded)
};

TEST(LazyTimer, FiresOnceAtTheLatestDeadline)
{
    const std::vector<lazy_case> cases = {
        {"no activity", {{0, 1, 60}}, 1, 60, 2000},
        {"activity pushes the deadline", {{0, 1, 60}, {40, 1, 60}}, 1, 100, 2000},
        {"repeated activity", {{0, 1, 50}, {20, 1, 50}, {40, 1, 50}, {90, 1, 50}}, 1, 140, 2000},
        {"shorter timeout takes effect at once", {{0, 1, 5000}, {10, 1, 30}}, 1, 40, 2000},
        {"other callback replaces the armed one", {{0, 0, 5000}, {10, 1, 30}}, 1, 40, 2000},
        {"later longer timeout after a shorter one", {{0, 1, 30}, {10, 1, 120}}, 1, 130, 2000},
    };
    for (const lazy_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<firing> fired = run(c.steps);
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0].callback, c.callback);
        EXPECT_GE(fired[0].at, c.earliest);
        EXPECT_LT(fired[0].at, c.before);
    }
}

TEST(LazyTimer, SetAgainAfterFiringArmsAgain)
{
    // The second set comes after the first deadline has fired (60 ms).
    std::vector<firing> fired = run({{0, 1, 20}, {60, 1, 20}});
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_GE(fired[0].at, 20u);
    EXPECT_GE(fired[1].at, 80u);
}

} // namespace
