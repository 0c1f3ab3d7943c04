// systemd socket activation and readiness through a run-time loaded libsystemd.
#include "app/systemd.h"

#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <sys/socket.h>

// Reaches libsystemd along two separate paths, both through dlopen and dlsym. Taking the passed
// sockets goes through vn_systemd_load, which keeps its outcome and function pointers in
// file-level statics, and a failure there is returned to the caller. Notifying looks up its own
// function under a once-flag and never reports failure to the caller.
static constexpr const char *TAG = "server_main";

using listen_fds_with_names_fn = int (*)(int unset_environment, char ***names);
using is_socket_inet_fn = int (*)(int fd, int family, int type, int listening, uint16_t port);

// These are plain statics without a lock, so calls to vn_systemd_load must not overlap.
static bool load_tried;
static bool load_ok;
static void *library;
static listen_fds_with_names_fn sd_listen_fds_with_names;
static is_socket_inet_fn sd_is_socket_inet;

bool vn_systemd_load()
{
    if (load_tried)
        return load_ok;
    // Set before the attempt so that a failure is remembered too: later calls return load_ok,
    // still false, without a second warning.
    load_tried = true;
    library = dlopen("libsystemd.so.0", RTLD_LAZY);
    if (!library)
        library = dlopen("libsystemd.so", RTLD_LAZY);
    if (!library) {
        fputs("Warning: libsystemd not found, systemd socket activation disabled\n", stderr);
        return false;
    }
    sd_listen_fds_with_names =
        reinterpret_cast<listen_fds_with_names_fn>(dlsym(library, "sd_listen_fds_with_names"));
    if (!sd_listen_fds_with_names) {
        fputs("Warning: sd_listen_fds_with_names not found in libsystemd\n", stderr);
        dlclose(library);
        library = nullptr;
        return false;
    }
    sd_is_socket_inet = reinterpret_cast<is_socket_inet_fn>(dlsym(library, "sd_is_socket_inet"));
    if (!sd_is_socket_inet) {
        fputs("Warning: sd_is_socket_inet not found in libsystemd\n", stderr);
        dlclose(library);
        library = nullptr;
        // This pointer leads into the library just closed, so it must not stay set.
        sd_listen_fds_with_names = nullptr;
        return false;
    }
    load_ok = true;
    return true;
}

// Passed descriptors follow standard input, output and error, which are 0, 1 and 2.
static constexpr int LISTEN_FDS_START = 3;

// The UDP result is written during the scan but the TCP result only on success, so after a -1 for
// want of a TCP socket *udp_fd can still hold a descriptor.
int vn_systemd_take_sockets(int *tcp_fd_out, int *udp_fd)
{
    *tcp_fd_out = -1;
    *udp_fd = -1;
    if (!vn_systemd_load()) {
        vn_log(TAG, VN_LOG_ERR, "systemd socket activation requested but libsystemd not available");
        return -1;
    }
    char **names = nullptr;
    // The 1 removes the activation variables from the environment, so the sockets can be taken
    // only once per process. A negative result is an errno value with its sign flipped, hence
    // strerror(-n).
    int n = sd_listen_fds_with_names(1, &names);
    if (n < 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to get listening sockets from systemd: %s", strerror(-n));
        vn_log(TAG, VN_LOG_ERR, "Failed to setup systemd sockets");
        return -1;
    }
    if (n == 0) {
        vn_log(TAG, VN_LOG_ERR, "No sockets received from systemd");
        vn_log(TAG, VN_LOG_ERR, "Failed to setup systemd sockets");
        free(names);
        return -1;
    }
    vn_log(TAG, VN_LOG_NOTIFY, "Received %d file descriptors from systemd", n);

    int tcp_fd = -1;
    for (int i = 0; i < n; i++) {
        // Names and descriptors share an index: with n = 2, names[0] belongs to descriptor 3 and
        // names[1] to 4.
        int fd = LISTEN_FDS_START + i;
        const char *name = names && names[i] ? names[i] : "unknown";
        vn_log(TAG, VN_LOG_VERBOSE, "Processing socket %d (name: %s)", fd, name);
        // AF_UNSPEC accepts IPv4 and IPv6, and port 0 matches any port. The 1 requires a listening
        // socket, so a connected stream socket falls through to the unknown branch. Errors are
        // negative, so testing for > 0 treats them as no match.
        if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) > 0) {
            vn_log(TAG, VN_LOG_NOTIFY, "Socket %d is TCP (name: %s)", fd, name);
            if (tcp_fd < 0)
                tcp_fd = fd;
            else
                vn_log(TAG, VN_LOG_WARN, "Multiple TCP sockets provided, using first one");
        } else if (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_DGRAM, 0, 0) > 0) {
            vn_log(TAG, VN_LOG_NOTIFY, "Socket %d is UDP (name: %s)", fd, name);
            if (*udp_fd < 0)
                *udp_fd = fd;
            else
                vn_log(TAG, VN_LOG_WARN, "Multiple UDP sockets provided, using first one");
        } else {
            vn_log(TAG, VN_LOG_WARN, "Socket %d is of unknown type (name: %s)", fd, name);
        }
    }
    // The caller owns both the strings and the array, and the loop above still logs the names, so
    // they are freed only here.
    if (names) {
        for (int i = 0; i < n; i++)
            free(names[i]);
        free(names);
    }

    if (tcp_fd < 0) {
        vn_log(TAG, VN_LOG_ERR, "Failed to setup systemd sockets");
        return -1;
    }
    *tcp_fd_out = tcp_fd;
    return 0;
}

using notify_fn = int (*)(int unset_environment, const char *state);

void vn_systemd_notify(const char *state)
{
    // Only the main thread notifies today; the once-flag keeps a later caller
    // on another loop from racing the first load.
    static std::once_flag loaded;
    static notify_fn notify;
    const char *socket = getenv("NOTIFY_SOCKET");
    // Tested before the once-flag, so a call without a socket does not load the library or use up
    // the single attempt.
    if (socket == nullptr || socket[0] == '\0')
        return;
    std::call_once(loaded, [] {
        // The handle is never closed, because notify points into the library for the rest of the
        // process.
        void *lib = dlopen("libsystemd.so.0", RTLD_LAZY);
        if (lib == nullptr)
            lib = dlopen("libsystemd.so", RTLD_LAZY);
        if (lib != nullptr)
            notify = reinterpret_cast<notify_fn>(dlsym(lib, "sd_notify"));
        if (notify == nullptr)
            vn_log(TAG, VN_LOG_VERBOSE, "NOTIFY_SOCKET is set but sd_notify could not be loaded");
    });
    if (notify == nullptr)
        return;
    // The 0 leaves NOTIFY_SOCKET in the environment, so "STOPPING=1" can still be sent after
    // "READY=1".
    int r = notify(0, state);
    if (r < 0)
        vn_log(TAG, VN_LOG_VERBOSE, "sd_notify(%s) failed: %s", state, strerror(-r));
}
