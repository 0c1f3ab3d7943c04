// Releasing an obfuscator of any kind.
#include "obfs/obfs.h"

#include <cstdlib>

void vn_obfs_free(vn_obfs *obfs)
{
    if (!obfs)
        return;
    if (obfs->ops.destroy)
        obfs->ops.destroy(obfs);
    else
        free(obfs);
}
