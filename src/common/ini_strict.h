// Strict reading of the INI configuration files. The file goes through the
// same loader as at start-up (so continuation lines, inline comments and the
// line length behave the same), but every line the loader would reject or
// silently skip is reported with its line number, and each key line is handed
// to a checker that reports what it refuses. Used by `--check` of both
// programs and by the client's own start-up, which refuses a file with any
// problem.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

enum vn_problem_sink : uint8_t {
    VN_PROBLEMS_PRINT = 0, // "path:line: text" on standard output (--check)
    VN_PROBLEMS_LOG = 1,   // the same text as an ERR log line under the reader's tag
    VN_PROBLEMS_WARN = 2,  // the same text as a WARN log line (the server's lenient start-up)
};

// Called for every key line of the file, in file order, with the section,
// name and value as the loader gives them (values trimmed, inline comments
// removed). Reports what it refuses with vn_config_problem().
using vn_strict_key_fn = void (*)(const char *section, const char *name, const char *value);

struct vn_strict_ini {
    const char *path;    // file to read
    const char *section; // the section the program reads; its absence is a problem
    const char *tag;     // log tag for VN_PROBLEMS_LOG
    vn_problem_sink sink;
    vn_strict_key_fn on_key;
    void (*on_end)(); // optional: judges the file as a whole once it was read
    int problems;     // out: problems reported while reading
    bool readable;    // out: the file could be opened and read
};

// Reads ini->path strictly. Lines the loader rejects (no "=" or ":", a "["
// without "]"), lines longer than the loader reads, and indented lines that
// the loader would take as a new value of the previous key are problems, as
// are a file that cannot be read (or is a directory) and a missing section.
// on_end runs after a readable file, its problems counted like the others.
// Returns ini->problems; 0 means the file reads as written.
int vn_ini_read_strict(vn_strict_ini *ini);

// Reports one problem at the line being read (the whole file when called
// outside a key line) to the sink of the reader in progress. Outside any
// reader it is logged at ERR with the tag "config" and no line.
void vn_config_problem(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Reports, at the line being read, what neither stops the program nor counts
// as a problem: a WARN log line "path:line: text" under the reader's tag,
// whatever its sink (so --check's standard output stays the problems and the
// verdict).
void vn_config_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Warns (vn_config_warning) when the file `st` describes holds a secret and
// others, or a group this program is not in, may read it.
void vn_config_judge_secret_mode(const struct stat &st);

// A key shorter than this is weak.
inline constexpr std::size_t VN_KEY_MIN_LENGTH = 16;

// True for a key that stands in an example file or man page of velnor:
// anyone may know it.
[[nodiscard]] bool vn_key_is_example(const char *key);

// Judges a `psk` given on the line being read: warns (vn_config_warning) when
// it is an example's placeholder or shorter than VN_KEY_MIN_LENGTH, and
// remembers that the file holds a key, so that the reader warns at the end
// when the file is readable by others, or by a group that is not the
// program's own (the package's file is the velnor group's, which the service
// runs as).
void vn_config_key_given(const char *key);

// The sink of the reader in progress (VN_PROBLEMS_LOG outside a reader), for
// a check that warns by other means at start-up.
[[nodiscard]] vn_problem_sink vn_config_reader_sink();

// The line number of the key line being checked, 0 outside a reader.
[[nodiscard]] int vn_config_problem_line();

// Prints the verdict of a --check run on standard output ("path: OK" or
// "path: N problem(s)") and returns the exit status: 0 for none, 1 otherwise.
[[nodiscard]] int vn_config_check_verdict(const char *path, int problems);
