// Wiped configuration reads and a non-dumpable process.
#include "common/secrets.h"

#include <sodium.h>
#include <sys/prctl.h>

FILE *vn_secret_file_open(vn_secret_file *f, const char *path)
{
    f->file = fopen(path, "re");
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
