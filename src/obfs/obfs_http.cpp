// PLACEHOLDER until the HTTP obfuscator lands.
#include "obfs/obfs_http.h"

vn_obfs *vn_obfs_http_new() { return nullptr; }
