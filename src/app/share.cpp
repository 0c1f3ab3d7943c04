// --client-config, --uri, --qr and --add-user.
#include "app/share.h"

#include "app/config.h"
#include "app/wizard.h"
#include "common/log.h"
#include "common/secrets.h"
#include "wire/share_uri.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <qrencode.h>
#include <sodium.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Serves the commands that print a user's client configuration or add a user, each returning the
// exit status of the process. Printing loads the file into vn_config, finds the user, checks the
// key and the host, and fills one vn_share_uri, from which the URI, the QR code or the client file
// is written. Adding never parses the file into vn_config: it scans the raw text for the section
// name and appends a new section under a file lock. Buffers that held keys are overwritten on the
// way out.
static constexpr const char *TAG = "server_main";

vn_share_request vn_share;
const char *vn_share_add_user_name = nullptr;

// The key an added user gets: the wizard's length and alphabet.
static constexpr std::size_t ADDED_KEY_LENGTH = 31;

// Compares names exactly, case included. The result points into vn_config, so it is usable only
// after the file was loaded there, and it is null when no name matches.
static const vn_config_user *find_user(const char *name)
{
    for (std::size_t i = 0; i < vn_config.user_count; i++)
        if (strcmp(vn_config.users[i].name, name) == 0)
            return &vn_config.users[i];
    return nullptr;
}

static const char *obfs_word(vn_obfs_type obfs)
{
    switch (obfs) {
    case VN_OBFS_HTTP: return "http";
    case VN_OBFS_TLS: return "tls";
    case VN_OBFS_OFF: break;
    }
    return "off";
}

// The host clients dial: the one asked for, else the listen address when it
// names one. A wildcard listen address says nothing a client could use.
static bool dial_host(std::string *out)
{
    // An address given on the command line skips the wildcard test, but still goes through the
    // format checks below.
    const char *host = vn_share.address;
    if (host == nullptr) {
        host = vn_config.listen_host;
        if (host[0] == '\0' || strcmp(host, "0.0.0.0") == 0 || strcmp(host, "::") == 0) {
            vn_log(TAG, VN_LOG_ERR,
                   "The server listens on every address: give the address clients reach it at with --address "
                   "HOST");
            return false;
        }
    }
    std::string text = host;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // One colon is a port; an IPv6 address has at least two.
    bool port_given = std::count(text.begin(), text.end(), ':') == 1;
    // "[::1]" has lost its brackets by now and passes as "::1". "example:443" is refused for its
    // single colon, and "[::1]:443" for the bracket that stayed, since it does not end in one.
    if (text.empty() || text.size() > VN_SHARE_URI_HOST_MAX || port_given ||
        text.find_first_of(" \t\r\n/?#@[]") != std::string::npos) {
        vn_log(TAG, VN_LOG_ERR, "--address takes a host name or an IP address, without a port");
        return false;
    }
    *out = text;
    return true;
}

// The bytes are overwritten before clear(), which only sets the length to zero and would leave
// them in the buffer.
static void wipe(std::string *s)
{
    if (!s->empty())
        sodium_memzero(s->data(), s->size());
    s->clear();
}

int vn_share_client_config(const char *path)
{
    if (vn_ini_parse_secret(path, vn_config_handler, nullptr) < 0) {
        vn_log(TAG, VN_LOG_ERR, "Can't load '%s'.", path);
        return 1;
    }
    const vn_config_user *user = find_user(vn_share.user);
    if (user == nullptr) {
        vn_log(TAG, VN_LOG_ERR, "No user '%s' in '%s'", vn_share.user, path);
        return 1;
    }
    if (user->psk[0] == '\0') {
        vn_log(TAG, VN_LOG_ERR, "User '%s' in '%s' has no psk", vn_share.user, path);
        return 1;
    }
    // What the client reads back must be this key: refused here rather than
    // written into a file the client refuses or reads shorter.
    if (const char *why = vn_share_uri_psk_problem(user->psk); why != nullptr) {
        vn_log(TAG, VN_LOG_ERR, "User '%s' in '%s' has a key no client file can hold: %s", vn_share.user,
               path, why);
        return 1;
    }
    // Only a warning: the configuration is still printed, so it can be handed out before the user
    // is enabled.
    if (!user->enabled)
        vn_log(TAG, VN_LOG_WARN,
               "User '%s' is disabled: the server refuses this configuration until it is enabled",
               user->name);
    vn_share_uri uri;
    // Must follow the load above, because without --address the host comes from the file's listen
    // address.
    if (!dial_host(&uri.host))
        return 1;
    uri.psk = user->psk;
    uri.port = vn_config.listen_port;
    uri.obfs = obfs_word(vn_config.obfs);
    uri.label = user->name;

    int status = 0;
    // Both forms may be asked for at once: the QR code is then printed first, and if it cannot be
    // made the URI line is left out too and the status is 1.
    if (vn_share.uri || vn_share.qr) {
        std::string line = vn_share_uri_encode(uri);
        if (vn_share.qr) {
            std::string qr = vn_share_qr_text(line);
            if (qr.empty()) {
                vn_log(TAG, VN_LOG_ERR, "The URI is too long for a QR code");
                status = 1;
            } else {
                fputs(qr.c_str(), stdout);
            }
            wipe(&qr);
        }
        if (vn_share.uri && status == 0)
            printf("%s\n", line.c_str());
        wipe(&line);
    } else {
        // Only an IPv6 address can still contain a colon after dial_host. It needs brackets to
        // keep its own colons apart from the port's: "::1" with port 443 becomes "[::1]:443".
        bool v6 = uri.host.find(':') != std::string::npos;
        printf("# velnor-client configuration for user %s\n[velnor-client]\nserver = %s%s%s:%u\npsk = %s\n",
               user->name, v6 ? "[" : "", uri.host.c_str(), v6 ? "]" : "", uri.port, user->psk);
        if (vn_config.obfs != VN_OBFS_OFF)
            printf("obfs = %s\n", uri.obfs.c_str());
        printf("socks5 = 127.0.0.1:1080\n");
    }
    wipe(&uri.psk);
    fflush(stdout);
    return status;
}

std::string vn_share_qr_text(const std::string &text)
{
    // Version 0 lets the library choose the symbol size, and level L, the lowest error correction,
    // leaves the most room for text. A failure gives an empty string, which the caller reports.
    QRcode *code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_L, QR_MODE_8, 1);
    if (code == nullptr)
        return {};
    constexpr int quiet = 4;
    const int width = code->width;
    const int size = width + 2 * quiet;
    // Takes coordinates that include the four-module quiet border and shifts them back into the
    // symbol. Whatever falls outside counts as light, so the border is drawn like any light
    // module. Bit 0 of a module's byte is its colour.
    auto dark = [&](int x, int y) {
        x -= quiet;
        y -= quiet;
        if (x < 0 || y < 0 || x >= width || y >= width)
            return false;
        return (code->data[y * width + x] & 1) != 0;
    };
    // Light modules are drawn, dark ones left blank: on the usual dark
    // terminal background that gives dark modules on a light field.
    std::string out;
    // Each text line covers two module rows, as a character cell is about twice as high as it is
    // wide. A symbol 21 modules wide gives size 29 and 15 lines; the last has no lower row, so
    // only its upper half is drawn.
    for (int y = 0; y < size; y += 2) {
        for (int x = 0; x < size; x++) {
            bool top = !dark(x, y);
            bool bottom = y + 1 < size && !dark(x, y + 1);
            if (top && bottom)
                out += "\u2588";
            else if (top)
                out += "\u2580";
            else if (bottom)
                out += "\u2584";
            else
                out += ' ';
        }
        out += '\n';
    }
    // The modules encode the key as readably as the text does, so they are overwritten before the
    // library frees them.
    sodium_memzero(code->data, static_cast<std::size_t>(width) * static_cast<std::size_t>(width));
    QRcode_free(code);
    return out;
}

// True when `line` opens the section [user NAME] (spaces around the words
// allowed, as the reader allows them).
static bool opens_user_section(std::string_view line, const char *name)
{
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
            s.remove_suffix(1);
        return s;
    };
    line = trim(line);
    if (line.size() < 2 || line.front() != '[')
        return false;
    std::size_t close = line.find(']');
    if (close == std::string_view::npos)
        return false;
    // "[ user  bob ]" gives "user  bob" here, and the name is trimmed again after the fifth
    // character, leaving "bob". "[users]" and "[user]" fail because a space or tab must follow the
    // word.
    std::string_view inner = trim(line.substr(1, close - 1));
    if (inner.substr(0, 4) != "user" || inner.size() < 5 || (inner[4] != ' ' && inner[4] != '\t'))
        return false;
    return trim(inner.substr(5)) == name;
}

int vn_share_add_user(const char *path, const char *name)
{
    if (!vn_user_name_valid(name)) {
        vn_log(TAG, VN_LOG_ERR, "A user name is 1 to %zu letters, digits, '-', '_' or '.': '%s' is not one",
               VN_USER_NAME_MAX, name);
        return 1;
    }
    // In place, not through a new file: the operator chose the file's owner
    // and mode, and a link at the path is refused rather than followed.
    int fd = open(path, O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        vn_log(TAG, VN_LOG_ERR, "Can't open '%s': %s", path, strerror(errno));
        return 1;
    }
    struct stat st;
    // Checked on the open descriptor rather than the path, so the file examined is the one that is
    // read and written.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        vn_log(TAG, VN_LOG_ERR, "'%s' is not a regular file", path);
        close(fd);
        return 1;
    }
    // Two --add-user at once must not both find the name free: the read and
    // the append happen under one lock (released by close).
    int locked;
    // A signal can interrupt the wait for another holder's lock; only that case is retried.
    while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        vn_log(TAG, VN_LOG_ERR, "Can't lock '%s': %s", path, strerror(errno));
        close(fd);
        return 1;
    }
    std::string text;
    char chunk[4096];
    ssize_t n;
    // Reads from offset text.size(), so each round continues where the last one ended. The final n
    // is kept for the check after the scan: 0 means end of file, negative a failed read.
    while ((n = pread(fd, chunk, sizeof(chunk), static_cast<off_t>(text.size()))) > 0)
        text.append(chunk, static_cast<std::size_t>(n));
    sodium_memzero(chunk, sizeof(chunk));
    bool taken = false;
    for (std::size_t start = 0; start < text.size() && !taken;) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline is scanned as well; start then moves past the end and the
        // loop stops.
        if (end == std::string::npos)
            end = text.size();
        taken = opens_user_section(std::string_view{text}.substr(start, end - start), name);
        start = end + 1;
    }
    // Worked out before the text is wiped. Without the extra newline, the blank line meant to
    // precede the new section would only end the file's last line.
    bool needs_newline = !text.empty() && text.back() != '\n';
    wipe(&text);
    if (n < 0 || taken) {
        if (taken)
            vn_log(TAG, VN_LOG_ERR, "'%s' already has a user '%s'", path, name);
        else
            vn_log(TAG, VN_LOG_ERR, "Can't read '%s': %s", path, strerror(errno));
        close(fd);
        return 1;
    }

    char psk[ADDED_KEY_LENGTH + 1];
    vn_random_alnum(psk, sizeof(psk));
    // The fixed text takes at most 17 characters and the key 31, so with the terminating NUL a
    // name of the maximum length still fits.
    char section[VN_USER_NAME_MAX + sizeof(psk) + 32];
    int length =
        snprintf(section, sizeof(section), "%s\n[user %s]\npsk = %s\n", needs_newline ? "\n" : "", name, psk);
    sodium_memzero(psk, sizeof(psk));
    ssize_t written = write(fd, section, static_cast<std::size_t>(length));
    sodium_memzero(section, sizeof(section));
    // close can change errno, so the value from write is saved first. A failing close counts as a
    // write error only when the write itself was complete.
    int saved = errno;
    if (close(fd) != 0 && written == length) {
        saved = errno;
        written = -1;
    }
    if (written != length) {
        vn_log(TAG, VN_LOG_ERR, "Can't write '%s': %s", path, strerror(saved));
        return 1;
    }
    printf("Added user '%s' with a new key to %s.\n"
           "The server lets them in once it reloads its configuration (SIGHUP) or restarts;\n"
           "velnor-server -c %s --client-config %s --address HOST prints their client configuration.\n",
           name, path, path, name);
    return 0;
}
