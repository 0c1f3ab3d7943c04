// The one logging facility: time-stamped, tagged, levelled lines on standard error.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

enum vn_log_level : uint32_t {
    VN_LOG_ERR = 2,
    VN_LOG_WARN = 4,
    VN_LOG_NOTIFY = 8,
    VN_LOG_INFO = 16,
    VN_LOG_VERBOSE = 32,
    VN_LOG_TRACE = 64,
};

// Levels written; default ERR | WARN | NOTIFY. Atomic because a reload may
// change it while every worker logs.
extern std::atomic<uint32_t> vn_log_mask;

// `tag` may be null (no "[tag]" part). `level` is exactly one level bit.
// A level outside the mask costs one test and formats nothing.
void vn_log(const char *tag, uint32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
void vn_logv(const char *tag, uint32_t level, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// vn_logv under the tag "<prefix>-<id>": the lines of one numbered
// connection or session. Formats nothing for a level outside the mask.
void vn_log_numbered(const char *prefix, uint64_t id, uint32_t level, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));

void vn_log_set_mask(uint32_t mask);

// Mask for a `-l` word ("error" .. "trace"), 0 for anything else (case-sensitive).
[[nodiscard]] uint32_t vn_log_parse_level(const char *word);

// The `-l` option of both programs: sets the mask of `word` (and marks the
// level as chosen on the command line, vn_log_level_from_command_line) and returns 0, or
// logs "Unknown log level: WORD" and a line with the valid words at ERR under
// `tag` and returns 255 (the exit status).
[[nodiscard]] int vn_log_level_option(const char *tag, const char *word);

// True once -l chose the level: it wins over a configuration file's.
[[nodiscard]] bool vn_log_level_from_command_line();

// The `-l` word of `mask` ("notify" for the default), or null for a mask no
// word gives.
[[nodiscard]] const char *vn_log_level_word(uint32_t mask);

// True when `level` would be written; lets callers skip preparing arguments.
inline bool vn_log_enabled(uint32_t level)
{
    return (level & vn_log_mask.load(std::memory_order_relaxed)) != 0;
}
