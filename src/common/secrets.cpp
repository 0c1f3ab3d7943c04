// Wiped configuration reads and a non-dumpable process.
#include "common/secrets.h"

#include "common/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Resolves the path once: the type check runs on the open descriptor, so the object that was
// checked is the object that gets read.
FILE *vn_secret_file_open(vn_secret_file *f, const char *path, bool follow_links)
{
    f->file = nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return nullptr;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A failed fstat leaves `st` zeroed, so a mode of 0 selects fstat's own errno; a directory
        // gives EISDIR and a FIFO EINVAL. The cause is taken before close, which may overwrite
        // errno.
        int why = S_ISDIR(st.st_mode) ? EISDIR : st.st_mode == 0 ? errno : EINVAL;
        close(fd);
        errno = why;
        return nullptr;
    }
    f->file = fdopen(fd, "r");
    if (f->file == nullptr) {
        int why = errno;
        close(fd);
        errno = why;
        return nullptr;
    }
    // Before the first read: stdio then never allocates a buffer of its own.
    if (f->file != nullptr && setvbuf(f->file, f->buffer, _IOFBF, sizeof f->buffer) != 0) {
        fclose(f->file);
        f->file = nullptr;
    }
    return f->file;
}

int vn_secret_file_close(vn_secret_file *f)
{
    int rc = f->file != nullptr ? fclose(f->file) : 0;
    f->file = nullptr;
    // Wiped only after fclose, because stdio may use the buffer until then.
    sodium_memzero(f->buffer, sizeof f->buffer);
    return rc;
}

int vn_ini_parse_secret(const char *path, ini_handler handler, void *user)
{
    vn_secret_file f;
    if (vn_secret_file_open(&f, path) == nullptr)
        return -1;
    int rc = ini_parse_file(f.file, handler, user);
    (void)vn_secret_file_close(&f);
    return rc;
}

void vn_secrets_protect_process()
{
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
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
        // A write may take only part: of 100 bytes with 60 taken, the next pass offers the
        // remaining 40.
        text += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

int vn_secret_file_write(const char *path, const char *text, std::size_t length, bool replace,
                         const char *tag)
{
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        char suffix[9];
        static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
        // Eight characters out of 36; the "- 1" keeps the alphabet's terminating NUL out of the
        // draw.
        for (std::size_t i = 0; i + 1 < sizeof(suffix); i++)
            suffix[i] = alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
        suffix[sizeof(suffix) - 1] = '\0';
        temporary = std::string(path) + ".new-" + suffix;
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Only a name that is already taken is worth another draw; a missing directory, for
        // instance, would fail all 16 times.
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        vn_log(tag, VN_LOG_ERR, "Can't write '%s': %s", path, strerror(errno));
        return -1;
    }
    // The umask can strip bits from open's mode, hence fchmod. fsync comes before the file gets
    // its final name, so that `path` does not name data that has yet to reach the disk.
    bool failed = fchmod(fd, 0600) != 0 || write_all(fd, text, length) != 0 || fsync(fd) != 0;
    int saved_errno = errno;
    // A close error counts only when nothing failed earlier, so the first cause is the one
    // reported.
    if (close(fd) != 0 && !failed) {
        failed = true;
        saved_errno = errno;
    }
    // Without `replace`, link() puts the file in place only where nothing is,
    // in one step: an existing file (or link) is never touched.
    if (!failed && (replace ? rename(temporary.c_str(), path) : link(temporary.c_str(), path)) != 0) {
        failed = true;
        saved_errno = errno;
    }
    // After link() both names refer to the same file, so the temporary one goes even on success;
    // after a successful rename it no longer exists.
    if (failed || !replace)
        (void)unlink(temporary.c_str());
    if (failed) {
        vn_log(tag, VN_LOG_ERR, "Can't write '%s': %s", path, strerror(saved_errno));
        errno = saved_errno;
        return -1;
    }
    return 0;
}
