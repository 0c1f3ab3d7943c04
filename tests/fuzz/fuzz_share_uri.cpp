// The velnor:// URI as a client takes it (--import, or a `server` value).
// Input: the URI's text. Whatever decodes must encode to a URI that decodes
// to the same configuration, and a decoded key must be one a client's file
// can hold, or the import would write a file the client reads differently.
#include "support.h"

#include "wire/share_uri.h"

#include <string>

static void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vn_fuzz_reset();
    std::string text(reinterpret_cast<const char *>(data), size);
    vn_share_uri uri;
    if (vn_share_uri_decode(text.c_str(), &uri) != nullptr)
        return 0;
    check(vn_share_uri_psk_problem(uri.psk) == nullptr);
    check(uri.port != 0 && !uri.host.empty());
    check(uri.obfs == "off" || uri.obfs == "http" || uri.obfs == "tls");
    std::string again = vn_share_uri_encode(uri);
    vn_share_uri back;
    check(vn_share_uri_decode(again.c_str(), &back) == nullptr);
    check(back.psk == uri.psk && back.host == uri.host && back.port == uri.port && back.obfs == uri.obfs &&
          back.obfs_host == uri.obfs_host && back.label == uri.label);
    return 0;
}
