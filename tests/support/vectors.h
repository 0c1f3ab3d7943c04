// Known-answer vectors from tests/data/vectors/ and the hex and byte helpers
// that tests of the wire formats share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vt
{

using bytes = std::vector<uint8_t>;

// Parses tests/data/vectors/<name>; fails the current test (and returns null)
// when the file is missing or malformed.
nlohmann::json load_vectors(const std::string &name);

// Lower-case hex without separators, both ways. unhex fails the current test
// on odd length or a non-hex digit.
bytes unhex(const std::string &hex);
std::string hex(const uint8_t *data, uint64_t length);
inline std::string hex(const bytes &data)
{
    return hex(data.data(), data.size());
}

// Copies a malloc'd block into a vector and frees it (null gives an empty vector).
bytes take_block(uint8_t *block, uint64_t length);

// Replaces libsodium's random source for the lifetime of the object: the
// queued bytes are served first, in order, then the system source takes over.
class ScriptedRandom
{
  public:
    explicit ScriptedRandom(const bytes &queued);
    ~ScriptedRandom();
    ScriptedRandom(const ScriptedRandom &) = delete;
    ScriptedRandom &operator=(const ScriptedRandom &) = delete;
    // Queued bytes not yet served.
    uint64_t remaining() const;
};

} // namespace vt
