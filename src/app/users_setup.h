// The users of a configuration record put into effect (users/users.h).
#pragma once

#include "app/config.h"

#include <cstddef>

// With user sections: every key is found from a client's first bytes, the
// top-level key (when given) first, then the enabled users in file order;
// a NOTIFY line counts them. Without them the set in effect is cleared and the
// one key is used as it is, with not a line more. Users of the same name as in
// the set before keep their record (current tunnels, limits' state).
// Returns how many users of the set before were revoked
// (users/users.h).
size_t vn_users_setup(const vn_config_t *config);
