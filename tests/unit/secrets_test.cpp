// Reading a configuration file leaves no copy of its key in freed heap
// memory: the heap is searched for the key after each reader ran.
#include "common/ini_strict.h"
#include "common/secrets.h"
#include "support/process.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <string>
#include <unistd.h>

namespace
{

// The key as the handler stores it: in static storage, not on the heap.
char stored[64];

int keep_psk(void *, const char *, const char *name, const char *value)
{
    if (strcmp(name, "psk") == 0)
        snprintf(stored, sizeof stored, "%s", value);
    return 1;
}

// True when `needle` occurs anywhere in the process's [heap] mapping (the C
// library's heap; a sanitizer's allocator keeps its blocks elsewhere).
bool heap_holds(const char *needle, size_t len)
{
    FILE *maps = fopen("/proc/self/maps", "re");
    if (maps == nullptr)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, maps) != nullptr) {
        if (strstr(line, "[heap]") == nullptr)
            continue;
        unsigned long start = 0, end = 0;
        if (sscanf(line, "%lx-%lx", &start, &end) == 2)
            found = memmem(reinterpret_cast<void *>(start), end - start, needle, len) != nullptr;
    }
    fclose(maps);
    return found;
}

// A file with a fresh random key written from the stack, so the test itself
// leaves no copy on the heap. `key` receives it.
std::string write_key_file(const vt::TempDir &dir, char key[33])
{
    uint8_t raw[16];
    randombytes_buf(raw, sizeof raw);
    sodium_bin2hex(key, 33, raw, sizeof raw);
    char text[128];
    int n = snprintf(text, sizeof text, "[velnor-server]\npsk = %s\n", key);
    std::string path = dir.path() + "/key.conf";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text, static_cast<size_t>(n)), n);
    close(fd);
    sodium_memzero(text, sizeof text);
    return path;
}

TEST(Secrets, ConfigReadersLeaveNoKeyInFreedMemory)
{
    ASSERT_GE(sodium_init(), 0);
    vt::TempDir dir;
    for (const char *reader : {"start-up", "strict"}) {
        SCOPED_TRACE(reader);
        char key[33];
        std::string path = write_key_file(dir, key);
        memset(stored, 0, sizeof stored);
        if (std::string(reader) == "start-up") {
            ASSERT_EQ(vn_ini_parse_secret(path.c_str(), keep_psk, nullptr), 0);
            EXPECT_STREQ(stored, key) << "the reader did read the key";
        } else {
            vn_strict_ini ini{path.c_str(), "velnor-server", "test", VN_PROBLEMS_PRINT,
                              nullptr,      nullptr,         0,      false};
            EXPECT_EQ(vn_ini_read_strict(&ini), 0);
            EXPECT_TRUE(ini.readable);
        }
        EXPECT_FALSE(heap_holds(key, 32));
    }
}

} // namespace
