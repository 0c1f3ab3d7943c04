// The end of every test that runs an event loop in the test process: once the
// test has closed what it owns itself, nothing may be left on the loop. A
// handle a module forgot to close fails the test and is named in the message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <uv.h>
#include <vector>

namespace vt
{

// The handles of `loop` that are not closing, as "type" or "type (active)",
// leaving out those in `keep` (the test's own, still in use).
std::vector<std::string> open_handles(uv_loop_t *loop, const std::vector<const void *> &keep = {});

// Fails, naming them, when handles of `loop` are still open (the loop is left
// as it was). Otherwise runs the loop until the pending close callbacks and
// requests are done (bounded) and closes it: succeeds when uv_loop_close
// does, that is when nothing at all is left.
testing::AssertionResult closes_cleanly(uv_loop_t *loop);

} // namespace vt
