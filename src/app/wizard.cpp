// The configuration wizard.
#include "app/wizard.h"

#include "app/config.h"
#include "common/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sodium.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static constexpr const char *TAG = "server_main";

bool vn_ask_yes_no(bool default_yes)
{
    int answer = getchar();
    for (int c = answer; c != '\n' && c != EOF;)
        c = getchar();
    if (answer == 'n')
        answer = 'N';
    else if (answer == 'y')
        answer = 'Y';
    return default_yes ? answer != 'N' : answer == 'Y';
}

uint32_t vn_random_in_range(uint32_t low, uint32_t high)
{
    return low + randombytes_uniform(high - low + 1);
}

bool vn_port_is_free(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    bool free = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return free;
}

void vn_random_alnum(char *buffer, std::size_t size)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (size == 0)
        return;
    for (std::size_t i = 0; i + 1 < size; i++)
        buffer[i] = alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
    buffer[size - 1] = '\0';
}

static int write_all(int fd, const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Writes `text` to a new file beside `path` and renames it over `path`. The
// file holds the key: it is created owner-only whatever the umask, and never
// through a symbolic link: a link at `path` (say, to a file of another
// program) is replaced, not followed, and a link planted under the temporary
// name makes the create fail. Returns 0, or -1 after an ERR line.
static int write_new_file(const char *path, const char *text, std::size_t length)
{
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        char suffix[9];
        vn_random_alnum(suffix, sizeof(suffix));
        temporary = std::string(path) + ".new-" + suffix;
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        vn_log(TAG, VN_LOG_ERR, "Can't write '%s': %s", path, strerror(errno));
        return -1;
    }
    bool failed = fchmod(fd, 0600) != 0 || write_all(fd, text, length) != 0 || fsync(fd) != 0;
    int saved_errno = errno;
    if (close(fd) != 0 && !failed) {
        failed = true;
        saved_errno = errno;
    }
    if (!failed && rename(temporary.c_str(), path) != 0) {
        failed = true;
        saved_errno = errno;
    }
    if (failed) {
        (void)unlink(temporary.c_str());
        vn_log(TAG, VN_LOG_ERR, "Can't write '%s': %s", path, strerror(saved_errno));
        return -1;
    }
    return 0;
}

int vn_wizard_write_config(const char *path)
{
    if (sodium_init() < 0) {
        vn_log(TAG, VN_LOG_ERR, "libsodium init failed '%d'", -1);
        return 1;
    }
    uint32_t port = 0;
    for (int attempt = 0; attempt < VN_WIZARD_PORT_ATTEMPTS && port == 0; attempt++) {
        uint32_t candidate = vn_random_in_range(10000, 49999);
        if (vn_port_is_free(static_cast<uint16_t>(candidate)))
            port = candidate;
    }
    if (port == 0) {
        vn_log(TAG, VN_LOG_ERR, "No free port found between 10000 and 49999 after %d attempts",
               VN_WIZARD_PORT_ATTEMPTS);
        return 1;
    }

    char psk[32];
    vn_random_alnum(psk, sizeof(psk));

    char text[1024];
    int length = snprintf(text, sizeof(text), "[velnor-server]\nlisten = 0.0.0.0:%u\npsk = %s\nipv6 = %s\n",
                          port, psk, vn_server_key_find("ipv6")->default_value);
    sodium_memzero(psk, sizeof(psk));

    int written = write_new_file(path, text, static_cast<std::size_t>(length));
    sodium_memzero(text, sizeof(text));
    if (written != 0)
        return 1;
    // The key stays out of terminals and logs that capture standard output:
    // the operator reads it from the owner-only file.
    printf("New random PSK: saved in %s (readable by its owner only)\n", path);
    printf("New random port: %u\n", port);
    printf("%s is now ready. Re-execute to start velnor-server\n", path);
    return 0;
}
