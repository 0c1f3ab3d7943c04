// Keeping the pre-shared key out of places it does not belong: heap memory
// that was freed after the configuration was read, and core dumps.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ini.h>

// A configuration file opened for reading through a stdio buffer that lives
// here rather than on the heap, so that the bytes read (a key among them) can
// be wiped when the file is closed. Use open, then `file`, then close.
struct vn_secret_file {
    FILE *file;          // null when open failed (errno says why)
    char buffer[BUFSIZ]; // stdio's buffer for `file`
};

// Opens `path` for reading into `f`. Returns f->file (null on failure).
// Only a regular file is read (errno EISDIR for a directory, EINVAL for
// anything else that is not one): the open never waits, so a FIFO or a
// device planted at the path cannot stall the loop that reads it. Without
// `follow_links` a symbolic link at the path is refused (errno ELOOP).
FILE *vn_secret_file_open(vn_secret_file *f, const char *path, bool follow_links = true);

// Closes f->file (if open) and wipes the buffer. Returns fclose's result (0
// when nothing was open).
int vn_secret_file_close(vn_secret_file *f);

// ini_parse for a file that holds a key: the same result, but nothing of the
// file stays behind in freed memory.
[[nodiscard]] int vn_ini_parse_secret(const char *path, ini_handler handler, void *user);

// Writes `text`, which holds a key, to a new file beside `path` and then puts
// it at `path`: owner-only whatever the umask, and never through a symbolic
// link (a link planted under the temporary name makes the create fail). With
// `replace` the file is renamed over `path` (a link there is replaced, not
// followed); without, it takes `path` only where nothing is there yet
// (errno EEXIST otherwise). Returns 0, or -1 after an ERR line under `tag`.
[[nodiscard]] int vn_secret_file_write(const char *path, const char *text, std::size_t length, bool replace,
                                       const char *tag);

// Makes the process non-dumpable: no core file, and no other process of the
// same user can read its memory. The crash handler's trace does not need a
// core file.
void vn_secrets_protect_process();
