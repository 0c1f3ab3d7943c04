// Vector files, hex helpers and a scripted libsodium random source.
#include "support/vectors.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sodium.h>

namespace vt
{

nlohmann::json load_vectors(const std::string &name)
{
    std::string path = std::string(VELNOR_TEST_DATA) + "/vectors/" + name;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot open " << path;
        return nullptr;
    }
    // The `false` turns exceptions off: bad JSON gives a discarded value, which is reported below.
    nlohmann::json parsed = nlohmann::json::parse(in, nullptr, false);
    if (parsed.is_discarded()) {
        ADD_FAILURE() << "malformed JSON in " << path;
        return nullptr;
    }
    return parsed;
}

static int digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // -1 lies outside 0..15, so unhex can tell a bad character from a digit.
    return -1;
}

bytes unhex(const std::string &text)
{
    bytes out;
    if (text.size() % 2 != 0) {
        ADD_FAILURE() << "odd hex length " << text.size();
        return out;
    }
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = digit(text[i]), lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            ADD_FAILURE() << "bad hex at " << i;
            return {};
        }
        // The first digit is the high half: "2f" gives 2 << 4 | 15 = 47.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string hex(const uint8_t *data, uint64_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (uint64_t i = 0; i < length; i++) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

bytes take_block(uint8_t *block, uint64_t length)
{
    // A null block makes both ends of the range null, so `length` is ignored.
    bytes out(block, block + (block ? length : 0));
    free(block);
    return out;
}

// libsodium keeps one global implementation pointer, so the script is global too.
static bytes script;
// Index of the next byte of `script` to hand out; it never passes the end.
static uint64_t served;

static const char *scripted_name()
{
    return "scripted";
}

static void scripted_buf(void *buf, size_t size)
{
    auto *out = static_cast<uint8_t *>(buf);
    while (size > 0 && served < script.size()) {
        *out++ = script[served++];
        size--;
    }
    // The rest of a request that outruns the script: with 2 bytes queued and 5 wanted, 3 come from
    // the system.
    if (size > 0)
        randombytes_sysrandom_implementation.buf(out, size);
}

// Draws four bytes from the same queue, so a script must allow for these too.
static uint32_t scripted_random()
{
    uint32_t value;
    scripted_buf(&value, sizeof value);
    return value;
}

// The null entries are optional in libsodium, which then does without them or uses its own
// fallback.
static randombytes_implementation scripted_implementation = {
    scripted_name, scripted_random, nullptr, nullptr, scripted_buf, nullptr,
};

// Starts a new script from its first byte. Two objects must not overlap: the second replaces the
// first one's script, and the first destructor ends both.
ScriptedRandom::ScriptedRandom(const bytes &queued)
{
    script = queued;
    served = 0;
    randombytes_set_implementation(&scripted_implementation);
}

ScriptedRandom::~ScriptedRandom()
{
    randombytes_set_implementation(&randombytes_sysrandom_implementation);
}

uint64_t ScriptedRandom::remaining() const
{
    // 0 shows that the code under test drew at least as many bytes as were queued.
    return script.size() - served;
}

} // namespace vt
