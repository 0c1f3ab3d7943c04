// From the replay-store keys to the store's settings.
#include "app/replay_store_setup.h"

#include "common/log.h"
#include "common/net.h"
#include "common/secrets.h"
#include "guard/replay_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>

// Checks the replay-store keys and builds one settings record from them, which goes to
// vn_replay_store_configure before any loop calls vn_replay_store_start. The steps run in a fixed
// order: refused or absent value, parse, host lookup, password, configure. A failure on the way
// therefore leaves the store unconfigured and returns -1, while an absent key returns 0 without
// configuring anything.
static constexpr const char *TAG = "server_main";

// The store's password: the first line of its file, read once here, kept for
// the process (each reconnection sends it again) and never logged.
static int read_store_password(const char *path, char *out, size_t size)
{
    vn_secret_file f;
    if (vn_secret_file_open(&f, path, false) == nullptr) {
        vn_log(TAG, VN_LOG_ERR, "Cannot read replay-store-password-file %s: %s", path, strerror(errno));
        return -1;
    }
    bool got = fgets(out, static_cast<int>(size), f.file) != nullptr;
    (void)vn_secret_file_close(&f);
    // When fgets read nothing, the buffer is emptied, so the check below also catches an empty
    // file. Otherwise the line ending goes: "abc\r\n" is cut at index 3 and leaves "abc".
    out[got ? strcspn(out, "\r\n") : 0] = '\0';
    if (out[0] == '\0') {
        vn_log(TAG, VN_LOG_ERR, "replay-store-password-file %s holds no password", path);
        return -1;
    }
    return 0;
}

int vn_replay_store_setup(const vn_config_t &config)
{
    // Tested before the null check, so that a refused value stops start-up and cannot pass for an
    // absent key.
    if (config.replay_store_bad) {
        vn_log(TAG, VN_LOG_ERR,
               "replay-store was refused: the server does not start without its replay store");
        return -1;
    }
    if (config.replay_store == nullptr)
        return 0;
    // Static because settings.password points into it, and that pointer must stay valid after this
    // function returns.
    static char password[512];
    vn_replay_store_settings settings{};
    const char *why = nullptr;
    if (vn_replay_store_parse(config.replay_store, &settings.target, &why) != 0)
        return -1; // already reported while the file was read
    if (settings.target.host[0] != '\0') {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        int rc = getaddrinfo(settings.target.host, nullptr, &hints, &found);
        if (rc != 0 || found == nullptr) {
            vn_log(TAG, VN_LOG_ERR, "Cannot resolve the replay store's host %s: %s", settings.target.host,
                   gai_strerror(rc));
            return -1;
        }
        // The first address found replaces the name, and is copied before freeaddrinfo releases
        // what it is read from.
        snprintf(settings.target.host, sizeof settings.target.host, "%s",
                 vn_sockaddr_to_text(found->ai_addr));
        freeaddrinfo(found);
    }
    const char *password_file = config.replay_store_password_file;
    if (password_file != nullptr && password_file[0] != '\0') {
        if (read_store_password(password_file, password, sizeof password) != 0)
            return -1;
        settings.password = password;
    }
    // Widened before multiplying: 5000000 s gives 5000000000 ms, which 32 bits cannot hold.
    settings.window_ms = uint64_t{config.replay_store_window} * 1000;
    settings.timeout_ms = config.replay_store_timeout;
    settings.failure = config.replay_store_failure;
    vn_replay_store_configure(&settings);
    const char *failure = settings.failure == VN_REPLAY_STORE_FAIL_OPEN ? "open" : "closed";
    if (settings.target.unix_path[0] != '\0')
        vn_log(TAG, VN_LOG_NOTIFY, "Replay store: unix:%s (window %u s, timeout %u ms, failure %s)",
               settings.target.unix_path, config.replay_store_window, config.replay_store_timeout, failure);
    else
        vn_log(TAG, VN_LOG_NOTIFY,
               "Replay store: %s port %u database %u (window %u s, timeout %u ms, failure %s)",
               settings.target.host, settings.target.port, settings.target.db, config.replay_store_window,
               config.replay_store_timeout, failure);
    return 0;
}
