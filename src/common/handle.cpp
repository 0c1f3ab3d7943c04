// The close callback shared by every heap handle.
#include "common/handle.h"

#include <cstdlib>

void vn_handle_free(uv_handle_t *handle)
{
    free(handle);
}
