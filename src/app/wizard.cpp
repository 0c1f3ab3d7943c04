// The configuration wizard.
#include "app/wizard.h"

#include "app/config.h"
#include "common/log.h"
#include "common/secrets.h"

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

// Writes a starter configuration: it draws ports until one can be bound, makes a random key,
// formats both into a stack buffer and passes that to the secret-file writer. The random helpers
// draw from libsodium, so vn_wizard_write_config initialises it first. Both buffers that held the
// key are wiped.
static constexpr const char *TAG = "server_main";

bool vn_ask_yes_no(bool default_yes)
{
    int answer = getchar();
    // Starting from the answer itself means an empty line or end of input reads nothing further,
    // while "yes" has its "es" and newline consumed.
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
    // The bound of randombytes_uniform is exclusive, hence the + 1: 10000 to 49999 draws 0 to
    // 39999. low must not exceed high.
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
    // Any bind error counts as not free. Closing the socket releases the port, so the answer holds
    // only for that moment.
    bool free = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0;
    close(fd);
    return free;
}

void vn_random_alnum(char *buffer, std::size_t size)
{
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (size == 0)
        return;
    // The - 1 keeps the alphabet's own NUL from being drawn, and i + 1 < size reserves the last
    // byte: size 32 gives 31 characters.
    for (std::size_t i = 0; i + 1 < size; i++)
        buffer[i] = alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
    buffer[size - 1] = '\0';
}

int vn_wizard_write_config(const char *path)
{
    if (sodium_init() < 0) {
        vn_log(TAG, VN_LOG_ERR, "libsodium init failed '%d'", -1);
        return 1;
    }
    // 0 means none found yet, which no candidate can equal since they start at 10000.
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

    int written = vn_secret_file_write(path, text, static_cast<std::size_t>(length), true, TAG);
    // Wiped before the result is checked, so the failure return leaves no key in the buffer
    // either.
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
