// Calling obfuscators (server or client side) from tests with std::string
// blocks, and the contract of what a caller sends or decrypts.
#pragma once

#include "app/config.h"
#include "obfs/obfs.h"
#include "support/test_client.h"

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

// The client side of an obfuscation kind as a TestClient plug-in. It keeps
// the first bytes the server sent, so tests can look at the framing itself.
class ObfsClientAdapter : public ClientObfuscator
{
  public:
    ObfsClientAdapter(vn_obfs_type type, const std::string &host);
    std::string encode(const std::string &block) override;
    bool decode(const std::string &wire, std::string &stream) override;
    // Up to the first 512 wire bytes received from the server.
    const std::string &first_received() const { return first_received_; }

  private:
    ObfsPtr obfs_;
    std::string first_received_;
};

} // namespace vt
