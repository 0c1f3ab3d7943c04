// Open-handle listing and the clean close of a test's event loop.
#include "support/loop_check.h"

#include <algorithm>

namespace vt
{

namespace
{

struct Walk {
    const std::vector<const void *> *keep;
    std::vector<std::string> open;
};

void note(uv_handle_t *handle, void *arg)
{
    auto *walk = static_cast<Walk *>(arg);
    if (uv_is_closing(handle) != 0 ||
        std::find(walk->keep->begin(), walk->keep->end(), handle) != walk->keep->end())
        return;
    std::string text = uv_handle_type_name(uv_handle_get_type(handle));
    if (uv_is_active(handle) != 0)
        text += " (active)";
    walk->open.push_back(text);
}

std::string joined(const std::vector<std::string> &items)
{
    std::string text;
    for (const auto &item : items)
        text += (text.empty() ? "" : ", ") + item;
    return text;
}

} // namespace

std::vector<std::string> open_handles(uv_loop_t *loop, const std::vector<const void *> &keep)
{
    Walk walk{&keep, {}};
    uv_walk(loop, note, &walk);
    return walk.open;
}

testing::AssertionResult closes_cleanly(uv_loop_t *loop)
{
    std::vector<std::string> open = open_handles(loop);
    if (!open.empty())
        return testing::AssertionFailure() << open.size() << " handle(s) left open: " << joined(open);
    // Only closing handles and the requests they cancel can keep the loop
    // alive now; each turn finishes some of them.
    for (int turns = 0; turns < 1000 && uv_loop_alive(loop) != 0; ++turns)
        uv_run(loop, UV_RUN_ONCE);
    uv_run(loop, UV_RUN_NOWAIT); // the close callbacks of the last turn
    int r = uv_loop_close(loop);
    if (r != 0)
        return testing::AssertionFailure() << "the loop does not close: " << uv_strerror(r);
    return testing::AssertionSuccess();
}

} // namespace vt
