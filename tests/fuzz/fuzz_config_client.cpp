// Client: the configuration file, as read by the INI parser into the
// client's record and checked as start-up checks it. Input: the file's text.
#include "support.h"

#include "client/client_config.h"

#include <ini.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vn_fuzz_reset();
    std::string text(reinterpret_cast<const char *>(data), size);
    vn_client_config_reset();
    (void)ini_parse_string(text.c_str(), vn_client_config_handler, nullptr);
    (void)vn_client_config_validate(false);
    vn_client_config_reset();
    return 0;
}
