// Server: the configuration file, as read by the INI parser into the
// process-wide record. Input: the file's text.
#include "support.h"

#include "app/config.h"

#include <ini.h>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vn_fuzz_reset();
    std::string text(reinterpret_cast<const char *>(data), size);
    vn_config_reset();
    (void)ini_parse_string(text.c_str(), vn_config_handler, nullptr);
    vn_config_reset();
    return 0;
}
