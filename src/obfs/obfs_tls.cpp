// PLACEHOLDER until the TLS obfuscator lands.
#include "obfs/obfs_tls.h"

vn_obfs *vn_obfs_tls_new() { return nullptr; }
