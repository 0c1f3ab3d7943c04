// The licence notice printed by --license.
#include "common/licenses.h"

#include <cstdio>
#include <cstring>
#include <string>

// Finds a library's licence text in the embedded table by exact name and frames it with ==== lines
// for printing; an unknown name yields just the name and a newline.
static std::string notice(const char *name)
{
    for (std::size_t i = 0; i < vn_license_count; i++)
        if (strcmp(vn_license_texts[i].name, name) == 0) {
            // A text without a final newline gets one, so the closing ==== starts its own line.
            std::string text = vn_license_texts[i].text;
            if (!text.empty() && text.back() != '\n')
                text += '\n';
            return std::string(name) + "\n====\n" + text + "====\n";
        }
    return std::string(name) + "\n";
}

void vn_print_licenses()
{
    printf("Third-party library license information:\n%s\n%s\n", notice("libuv").c_str(),
           notice("libsodium").c_str());
}
