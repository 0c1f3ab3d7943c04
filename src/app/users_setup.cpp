// From [user NAME] sections to the set of users in effect.
#include "app/users_setup.h"

#include "common/log.h"
#include "users/users.h"

#include <cstdlib>

// Turns the configuration's user sections into one list, with the top-level key first and disabled
// users left out, and hands it to vn_users_configure. That call's count of revoked users is
// returned, while the path without sections returns 0.
size_t vn_users_setup(const vn_config_t *config)
{
    if (config->user_count == 0) {
        vn_users_clear();
        return 0;
    }
    // The extra slot is for the top-level key: three enabled users and a psk fill all four.
    auto *specs = static_cast<vn_user_spec *>(calloc(config->user_count + 1, sizeof(vn_user_spec)));
    size_t count = 0;
    if (config->psk[0] != '\0')
        specs[count++] = vn_user_spec{VN_USER_TOP_LEVEL_NAME, config->psk, 0, 0};
    uint32_t disabled = 0;
    for (uint32_t i = 0; i < config->user_count; i++) {
        const vn_config_user &u = config->users[i];
        if (u.enabled)
            specs[count++] = vn_user_spec{u.name, u.psk, u.max_tunnels, u.rate};
        else
            disabled++;
    }
    size_t revoked = vn_users_configure(specs, count);
    free(specs);
    vn_log("server_main", VN_LOG_NOTIFY, "Users: %u (%u disabled)%s", config->user_count, disabled,
           config->psk[0] != '\0' ? ", and the top-level psk" : "");
    return revoked;
}
