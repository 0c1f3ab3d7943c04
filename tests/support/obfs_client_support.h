// Calling obfuscators (server or client side) from tests with std::string
// blocks, and the contract of what a caller sends or decrypts.
#pragma once

#include "obfs/obfs.h"

#include <memory>
#include <string>
#include <string_view>

namespace vt
{

struct ObfsDeleter {
    void operator()(vn_obfs *obfs) const { vn_obfs_free(obfs); }
};
using ObfsPtr = std::unique_ptr<vn_obfs, ObfsDeleter>;

// One call's result. `block` is what came back in the out-parameters (only
// looked at for result 0); `has_block` tells a real block from "none".
struct ObfsCall {
    int rc = 0;
    std::string block;
    bool has_block = false;
};
ObfsCall obfs_encode(vn_obfs *obfs, std::string_view data);
ObfsCall obfs_decode(vn_obfs *obfs, std::string_view data);

// What a caller puts on the wire for `data`: the new block on 0, the input otherwise.
std::string obfs_wire(vn_obfs *obfs, std::string_view data);
// What a caller hands to the decryptor for one read, appended to `stream`:
// false when the decoder refuses the bytes (-2).
bool obfs_unwrap(vn_obfs *obfs, std::string_view data, std::string &stream);

} // namespace vt
