// The configuration record and its defaults.
#include "app/config.h"

#include <cstdlib>
#include <cstring>

vn_config_t vn_config = {"velnor-server.conf", "0.0.0.0", 7177, "", false, VN_OBFS_OFF, nullptr, nullptr, false, false};

void vn_config_reset()
{
    free(vn_config.dns);
    free(vn_config.egress_interface);
    vn_config = vn_config_t{"velnor-server.conf", "0.0.0.0", 7177, "", false, VN_OBFS_OFF, nullptr, nullptr, false, false};
}
