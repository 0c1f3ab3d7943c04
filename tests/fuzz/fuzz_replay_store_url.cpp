// `replay-store` as written in the file: redis://HOST:PORT[/DB] or
// unix:PATH. Input: the value's text. What parses names a host and a port
// in range, or an absolute socket path, each NUL-terminated in its field.
#include "support.h"

#include "guard/replay_store.h"

#include <cstring>
#include <string>

static void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vn_fuzz_reset();
    std::string text(reinterpret_cast<const char *>(data), size);
    vn_replay_store_target target;
    const char *why = nullptr;
    if (vn_replay_store_parse(text.c_str(), &target, &why) != 0) {
        check(why != nullptr);
        return 0;
    }
    check(memchr(target.host, 0, sizeof target.host) != nullptr);
    check(memchr(target.unix_path, 0, sizeof target.unix_path) != nullptr);
    if (target.unix_path[0] != '\0')
        check(target.unix_path[0] == '/' && target.host[0] == '\0');
    else
        check(target.host[0] != '\0' && target.port != 0);
    return 0;
}
