// Licence notices of the libraries whose terms require them, embedded at build time.
#pragma once

#include <cstddef>

struct vn_license_text {
    const char *name; // file name without extension, e.g. "libuv"
    const char *text; // the licence file byte for byte, NUL-terminated
};

extern const vn_license_text vn_license_texts[];
extern const std::size_t vn_license_count;

// Prints the notices of libuv and libsodium to standard output.
void vn_print_licenses();
