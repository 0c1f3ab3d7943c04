// TLS obfuscation: the tunnel is framed as TLS 1.2 records.
#pragma once

#include "obfs/obfs.h"

vn_obfs *vn_obfs_tls_new();
