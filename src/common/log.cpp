// Logging: prefix with local time and microseconds, optional tag, level name.
#include "common/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

// Filters messages by a bit mask and writes each accepted one to standard error as a single line.
// The printf-style entry points end in vn_logv, which tests the mask, stamps the local time and
// formats; the callers in front of it repeat the test so that a muted level costs no formatting.
// The level words map to cumulative masks, and the option handler stores one of these here. Mask
// and flag are relaxed atomics because each stands alone and publishes no other data.
std::atomic<uint32_t> vn_log_mask{VN_LOG_ERR | VN_LOG_WARN | VN_LOG_NOTIFY};
// Set once a level word from the command line has been accepted; nothing clears it again.
static std::atomic<bool> level_from_command_line{false};

static const char *level_name(uint32_t level)
{
    switch (level) {
    case VN_LOG_ERR: return "ERR";
    case VN_LOG_WARN: return "WARN";
    case VN_LOG_NOTIFY: return "NOTIFY";
    case VN_LOG_INFO: return "INFO";
    case VN_LOG_VERBOSE: return "VERBOSE";
    case VN_LOG_TRACE: return "TRACE";
    }
    return "UNKNOWN";
}

void vn_logv(const char *tag, uint32_t level, const char *format, va_list args)
{
    if ((level & vn_log_mask.load(std::memory_order_relaxed)) == 0)
        return;

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t now = tv.tv_sec;
    struct tm local;
    localtime_r(&now, &local);
    char when[80];
    strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local);

    // Standard error is unbuffered: the line is put together first, so that
    // it leaves in one write (one system call, and never interleaved).
    char line[1024];
    int head = tag ? snprintf(line, sizeof line, "%s.%06d [%s] <%s> ", when, static_cast<int>(tv.tv_usec),
                              tag, level_name(level))
                   : snprintf(line, sizeof line, "%s.%06d <%s> ", when, static_cast<int>(tv.tv_usec),
                              level_name(level));
    // A prefix that does not fit, as with a very long tag, drops the whole message.
    if (head < 0 || static_cast<size_t>(head) >= sizeof line)
        return;
    size_t used = static_cast<size_t>(head);
    // The first vsnprintf uses up args, so a second pass for a long line needs its own copy, taken
    // beforehand.
    va_list again;
    va_copy(again, args);
    int body = vsnprintf(line + used, sizeof line - used, format, args);
    // The extra 1 is for the newline, which overwrites the terminating NUL: with a 40-byte prefix,
    // a body of up to 982 bytes stays in this buffer.
    if (body >= 0 && used + static_cast<size_t>(body) + 1 < sizeof line) {
        used += static_cast<size_t>(body);
        line[used++] = '\n';
        fwrite(line, 1, used, stderr);
    } else if (body >= 0) {
        // A long line: the same bytes from a block of its own size.
        size_t total = used + static_cast<size_t>(body) + 1;
        // The body's NUL lands at total - 1 and becomes the newline. If the allocation fails, the
        // line is lost silently.
        auto *big = static_cast<char *>(malloc(total + 1));
        if (big != nullptr) {
            memcpy(big, line, used);
            vsnprintf(big + used, total + 1 - used, format, again);
            big[total - 1] = '\n';
            fwrite(big, 1, total, stderr);
            free(big);
        }
    }
    va_end(again);
}

void vn_log(const char *tag, uint32_t level, const char *format, ...)
{
    if ((level & vn_log_mask.load(std::memory_order_relaxed)) == 0)
        return;
    va_list args;
    va_start(args, format);
    vn_logv(tag, level, format, args);
    va_end(args);
}

void vn_log_numbered(const char *prefix, uint64_t id, uint32_t level, const char *format, va_list args)
{
    if ((level & vn_log_mask.load(std::memory_order_relaxed)) == 0)
        return;
    char tag[40];
    // A 64-bit id takes up to 20 digits, so prefixes of up to 18 characters fit; longer ones cut
    // the tag short.
    snprintf(tag, sizeof tag, "%s-%lu", prefix, static_cast<unsigned long>(id));
    vn_logv(tag, level, format, args);
}

void vn_log_set_mask(uint32_t mask)
{
    vn_log_mask.store(mask, std::memory_order_relaxed);
}

// Each mask holds its own level and all more severe ones: info is 2+4+8+16 = 30, so it also lets
// errors, warnings and notifications through.
static const struct {
    const char *word;
    uint32_t mask;
} LOG_LEVELS[] = {
    {"error", 2}, {"warning", 6}, {"notify", 14}, {"info", 30}, {"verbose", 62}, {"trace", 126},
};

uint32_t vn_log_parse_level(const char *word)
{
    if (!word)
        return 0;
    for (const auto &l : LOG_LEVELS)
        if (strcmp(word, l.word) == 0)
            return l.mask;
    return 0;
}

const char *vn_log_level_word(uint32_t mask)
{
    // Only an exact mask has a word: 14 gives "notify", while 10 gives null.
    for (const auto &l : LOG_LEVELS)
        if (l.mask == mask)
            return l.word;
    return nullptr;
}

bool vn_log_level_from_command_line()
{
    return level_from_command_line.load(std::memory_order_relaxed);
}

int vn_log_level_option(const char *tag, const char *word)
{
    uint32_t mask = vn_log_parse_level(word);
    if (mask != 0) {
        vn_log_set_mask(mask);
        level_from_command_line.store(true, std::memory_order_relaxed);
        return 0;
    }
    vn_log(tag, VN_LOG_ERR, "Unknown log level: %s", word);
    char words[128] = "";
    size_t used = 0;
    for (const auto &l : LOG_LEVELS) {
        // The separator is left out while nothing has been written yet, giving "error, warning,
        // ..." without a leading comma.
        int n = snprintf(words + used, sizeof words - used, "%s%s", used == 0 ? "" : ", ", l.word);
        if (n > 0)
            used += static_cast<size_t>(n);
    }
    vn_log(tag, VN_LOG_ERR, "Valid log levels: %s", words);
    return 255;
}
