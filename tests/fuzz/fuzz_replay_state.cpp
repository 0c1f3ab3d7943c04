// The `replay-state` file the server reads at start-up. Input: byte 0 picks
// the file: even, the input's bytes as they are; odd, a state file saved by
// the filter itself, cut at the length bytes 1 and 2 give and damaged by
// XOR at the (offset, value) pairs that follow. A damaged or truncated file
// must be refused as such and leave the filter as it was.
#include "support.h"

#include "crypto/salt_filter.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

static void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

static std::string path_of(const char *what)
{
    return "/tmp/velnor-fuzz-replay-state-" + std::to_string(getpid()) + "-" + what;
}

static std::vector<uint8_t> read_all(const std::string &path)
{
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    fclose(f);
    return out;
}

static bool write_all(const std::string &path, const uint8_t *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    vn_fuzz_reset();
    static std::vector<uint8_t> saved;
    static const uint8_t marker[16] = {'f', 'u', 'z', 'z', '-', 's', 'a', 'l', 't'};
    if (saved.empty()) {
        // The smallest filter libbloom makes, holding one known salt.
        vn_salt_filter_init(2000, 0.001);
        (void)vn_salt_filter_add(marker, sizeof marker);
        std::string original = path_of("original");
        check(vn_salt_filter_save(original.c_str()) == 0);
        saved = read_all(original);
        unlink(original.c_str());
        check(!saved.empty());
        vn_salt_filter_free();
    }
    if (size < 1)
        return 0;
    std::vector<uint8_t> file;
    if ((data[0] & 1) == 0 || size < 3) {
        file.assign(data + 1, data + size);
    } else {
        size_t cut = static_cast<size_t>(data[1]) << 8 | data[2];
        file = saved;
        if (cut < file.size())
            file.resize(file.size() - cut);
        for (size_t i = 3; i + 2 < size; i += 3) {
            if (file.empty())
                break;
            size_t at = (static_cast<size_t>(data[i]) << 8 | data[i + 1]) % file.size();
            file[at] ^= data[i + 2];
        }
    }
    std::string path = path_of("input");
    check(write_all(path, file.data(), file.size()));
    vn_salt_filter_init(2000, 0.001);
    vn_salt_state_result r = vn_salt_filter_load(path.c_str());
    unlink(path.c_str());
    check(r == VN_SALT_STATE_LOADED || r == VN_SALT_STATE_DAMAGED);
    if (file == saved)
        check(r == VN_SALT_STATE_LOADED && vn_salt_filter_check(marker, sizeof marker) == 1);
    if (r != VN_SALT_STATE_LOADED)
        check(vn_salt_filter_check(marker, sizeof marker) == 0);
    vn_salt_filter_free();
    return 0;
}
