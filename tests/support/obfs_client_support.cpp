// Test-side calls into the obfuscator operations.
#include "support/obfs_client_support.h"

#include "obfs/obfs.h"

#include <cstdlib>

namespace vt
{

// Shared by both directions. The out-parameters count only on result 0; on other results they are
// neither read nor freed here.
static ObfsCall call(vn_obfs_result (*op)(vn_obfs *, const uint8_t *, uint64_t, uint8_t **, uint64_t *),
                     vn_obfs *obfs, std::string_view data)
{
    uint8_t *out = nullptr;
    uint64_t out_length = 0;
    ObfsCall result;
    result.rc = op(obfs, reinterpret_cast<const uint8_t *>(data.data()), data.size(), &out, &out_length);
    if (result.rc == 0) {
        result.has_block = out != nullptr;
        if (out)
            result.block.assign(reinterpret_cast<const char *>(out), out_length);
        // The block belongs to the caller and is released with free(); a null one, meaning no
        // block, is harmless here.
        free(out);
    }
    return result;
}

ObfsCall obfs_encode(vn_obfs *obfs, std::string_view data)
{
    return call(obfs->ops.encode, obfs, data);
}

ObfsCall obfs_decode(vn_obfs *obfs, std::string_view data)
{
    return call(obfs->ops.decode, obfs, data);
}

std::string obfs_wire(vn_obfs *obfs, std::string_view data)
{
    ObfsCall c = obfs_encode(obfs, data);
    // A result of 0 without a block gives an empty string, not the input.
    return c.rc == 0 ? c.block : std::string(data);
}

bool obfs_unwrap(vn_obfs *obfs, std::string_view data, std::string &stream)
{
    ObfsCall c = obfs_decode(obfs, data);
    switch (c.rc) {
    case 0: stream += c.block; return true;
    // Nothing is appended, yet the stream goes on.
    case -1: return true;
    case -2: return false;
    default: stream += data; return true;
    }
}

ObfsClientAdapter::ObfsClientAdapter(vn_obfs_type type, const std::string &host)
    : obfs_(vn_obfs_client_new(type, host.c_str()))
{
}

std::string ObfsClientAdapter::encode(const std::string &block)
{
    return obfs_ ? obfs_wire(obfs_.get(), block) : block;
}

bool ObfsClientAdapter::decode(const std::string &wire, std::string &stream)
{
    // Keeps the first 512 raw bytes, recorded before decoding so that refused input is kept too.
    // With 500 stored, a read of 100 adds 12.
    if (first_received_.size() < 512)
        first_received_ += wire.substr(0, 512 - first_received_.size());
    if (!obfs_) {
        stream += wire;
        return true;
    }
    return obfs_unwrap(obfs_.get(), wire, stream);
}

} // namespace vt
