// Strict reading of INI files, with problems reported by line.
#include "common/ini_strict.h"

#include "common/log.h"
#include "common/secrets.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ini.h>
#include <net/if.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uv.h>

// The reader in progress (start-up is single-threaded; readers never nest).
static vn_strict_ini *current_ini;
static int current_line;

void vn_config_problem(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    if (!current_ini) {
        vn_log("config", VN_LOG_ERR, "%s", text);
        return;
    }
    current_ini->problems++;
    char where[64] = "";
    if (current_line > 0)
        snprintf(where, sizeof(where), ":%d", current_line);
    if (current_ini->sink == VN_PROBLEMS_PRINT)
        printf("%s%s: %s\n", current_ini->path, where, text);
    else
        vn_log(current_ini->tag, current_ini->sink == VN_PROBLEMS_WARN ? VN_LOG_WARN : VN_LOG_ERR, "%s%s: %s",
               current_ini->path, where, text);
}

void vn_config_warning(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);

    if (!current_ini) {
        vn_log("config", VN_LOG_WARN, "%s", text);
        return;
    }
    char where[64] = "";
    if (current_line > 0)
        snprintf(where, sizeof(where), ":%d", current_line);
    vn_log(current_ini->tag, VN_LOG_WARN, "%s%s: %s", current_ini->path, where, text);
}

/* ---- Weak keys ---- */

// The keys of examples/ and of the man pages' examples (a test keeps this
// list complete). Whoever copies one runs with a key anyone may know.
static const char *const EXAMPLE_KEYS[] = {
    "replace-this-with-a-long-random-key", // examples/velnor-server.conf
    "replace-with-the-servers-psk",        // examples/velnor-client.conf
    "another-psk",                         // its [server backup]
    "put-a-long-random-key-here",          // velnor-server.conf(5)
    "another-long-random-key",             // its [user ann]
    "yet-another-long-random-key",         // its [user bob]
    "replace-this-with-ann-s-own-key",     // examples/velnor-server.conf's [user ann]
    "the-servers-psk",                     // velnor-client.conf(5)
};

// The reader in progress was given a key (vn_config_key_given).
static bool current_holds_key;

bool vn_key_is_example(const char *key)
{
    for (const char *example : EXAMPLE_KEYS)
        if (strcmp(key, example) == 0)
            return true;
    return false;
}

void vn_config_key_given(const char *key)
{
    current_holds_key = current_holds_key || key[0] != '\0';
    if (key[0] == '\0')
        return;
    if (vn_key_is_example(key))
        vn_config_warning("psk is the placeholder of an example file, which anyone may know; make a new one, "
                          "for example: head -c 24 /dev/urandom | base64");
    else if (strlen(key) < VN_KEY_MIN_LENGTH)
        vn_config_warning("psk is shorter than %zu characters, which makes it easy to guess",
                          VN_KEY_MIN_LENGTH);
}

// The file that holds a key should be readable by its owner and, at most, by
// the group the program runs as.
static void judge_key_file(FILE *file)
{
    struct stat st;
    if (fstat(fileno(file), &st) == 0)
        vn_config_judge_secret_mode(st);
}

void vn_config_judge_secret_mode(const struct stat &st)
{
    if ((st.st_mode & S_IROTH) != 0)
        vn_config_warning("the file holds a key and is readable by others (mode %04o); chmod o-rwx it",
                          static_cast<unsigned>(st.st_mode & 07777));
    else if ((st.st_mode & S_IRGRP) != 0 && st.st_gid != getegid())
        vn_config_warning("the file holds a key and is readable by its group (mode %04o), which is not "
                          "this program's; chmod g-rwx it",
                          static_cast<unsigned>(st.st_mode & 07777));
}

vn_problem_sink vn_config_reader_sink()
{
    return current_ini ? current_ini->sink : VN_PROBLEMS_LOG;
}

int vn_config_problem_line()
{
    return current_ini ? current_line : 0;
}

int vn_config_check_verdict(const char *path, int problems)
{
    if (problems == 0)
        printf("%s: OK\n", path);
    else
        printf("%s: %d problem%s\n", path, problems, problems == 1 ? "" : "s");
    fflush(stdout);
    return problems == 0 ? 0 : 1;
}

/* ---- The reader around the loader ----
 * The loader counts one line per call of its reader and calls the handler
 * only for key lines, so the reader sees every line before the loader parses
 * it and learns afterwards (at its next call) whether a handler call came of
 * it. What the loader would do with a line is worked out here with its own
 * rules: comment prefixes at the start, a continuation for an indented line
 * after a key, "[...]" for a section, "=" or ":" for a key. */

struct strict_reader {
    FILE *file;
    int physical_line;  // 1-based number of the line being read
    bool in_long_line;  // the previous chunk did not end its line
    bool long_reported; // the current long line has been reported
    bool pending;       // a line was handed out and not yet judged
    bool handled;       // the handler ran for it
    bool continuation;  // the loader takes it as a new value for the previous key
    bool section_line;  // a well-formed "[...]"
    bool blank_or_comment;
    bool after_key;    // the loader's "previous name" is set
    bool section_seen; // the wanted section was opened
    bool first_chunk;  // for the byte-order mark
    bool rest;         // the chunk handed out is the rest of a long line
};

static bool is_space(char c)
{
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// Where the loader would end a section name: the first "]", unless a ";"
// after white space starts a comment first.
static const char *section_end(const char *s)
{
    bool was_space = false;
    for (; *s; s++) {
        if (*s == ']')
            return s;
        if (*s == ';' && was_space)
            return nullptr;
        was_space = is_space(*s);
    }
    return nullptr;
}

static void judge_previous(strict_reader *r)
{
    if (!r->pending)
        return;
    r->pending = false;
    // The rest of a line that was too long was reported with its start.
    if (r->long_reported && !r->handled && !r->section_line)
        return;
    if (!r->handled && !r->blank_or_comment && !r->section_line && !r->continuation)
        vn_config_problem("not a 'key = value' line or a [section]");
}

static char *strict_read_line(char *str, int num, void *stream)
{
    auto *r = static_cast<strict_reader *>(stream);
    judge_previous(r);
    if (!fgets(str, num, r->file))
        return nullptr;

    bool rest_of_long_line = r->in_long_line;
    r->rest = rest_of_long_line;
    if (!rest_of_long_line) {
        r->physical_line++;
        r->long_reported = false;
    }
    current_line = r->physical_line;
    size_t len = strlen(str);
    bool ends_line = len > 0 && str[len - 1] == '\n';
    if (!ends_line && !feof(r->file) && !r->long_reported) {
        vn_config_problem("line longer than %d characters (the rest is read as a separate line)",
                          INI_MAX_LINE - 1);
        r->long_reported = true;
    }
    r->in_long_line = !ends_line && !feof(r->file);

    // Classify the line as the loader will.
    const char *start = str;
    if (r->first_chunk && strncmp(start, "\xEF\xBB\xBF", 3) == 0)
        start += 3;
    bool indented = start != str || (*start && is_space(*start));
    r->first_chunk = false;
    while (*start && is_space(*start))
        start++;
    r->pending = true;
    r->handled = false;
    r->continuation = false;
    r->section_line = false;
    r->blank_or_comment = *start == '\0' || *start == ';' || *start == '#';
    if (r->blank_or_comment)
        return str;
    if (r->after_key && indented) {
        r->continuation = true;
        if (!rest_of_long_line)
            vn_config_problem("indented line is read as a new value of the key above it");
        return str;
    }
    if (*start == '[') {
        const char *end = section_end(start + 1);
        if (end) {
            r->section_line = true;
            r->after_key = false;
            std::string name(start + 1, end);
            if (current_ini->section && name == current_ini->section)
                r->section_seen = true;
        } else {
            if (!rest_of_long_line)
                vn_config_problem("section header without ']'");
            r->pending = false;
        }
    }
    return str;
}

static strict_reader *active_reader;

static int strict_handler(void *, const char *section, const char *name, const char *value)
{
    strict_reader *r = active_reader;
    r->handled = true;
    bool continuation = r->continuation;
    r->after_key = true;
    // A continuation was reported when its line was read, the rest of a long
    // line with its start; checking their values would only repeat that.
    if (continuation || r->rest)
        return 1;
    // "socks5 127.0.0.1:1080" splits at its ":" into a key with a blank in it.
    // Only the key's first word is shown: the rest may be a secret, as in
    // "psk my:key" or "proxy-auth bob:password", and problems reach the journal.
    if (strpbrk(name, " \t")) {
        vn_config_problem("'%.*s' has no '=' after the key name", static_cast<int>(strcspn(name, " \t")),
                          name);
        return 1;
    }
    if (current_ini->on_key)
        current_ini->on_key(section, name, value);
    return 1;
}

int vn_ini_read_strict(vn_strict_ini *ini)
{
    ini->problems = 0;
    ini->readable = false;
    current_ini = ini;
    current_line = 0;
    current_holds_key = false;

    struct stat st;
    FILE *file = nullptr;
    // The file holds the key: read through a buffer that is wiped on close.
    vn_secret_file secret{};
    if (stat(ini->path, &st) != 0) {
        vn_config_problem("cannot read the file: %s", strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        vn_config_problem("is a directory, not a configuration file");
    } else if (!S_ISREG(st.st_mode)) {
        vn_config_problem("is not a regular file");
    } else if (!(file = vn_secret_file_open(&secret, ini->path))) {
        vn_config_problem("cannot read the file: %s", strerror(errno));
    }
    if (file) {
        strict_reader reader{};
        reader.file = file;
        reader.first_chunk = true;
        active_reader = &reader;
        ini_parse_stream(strict_read_line, &reader, strict_handler, nullptr);
        judge_previous(&reader);
        current_line = 0;
        if (ferror(file)) {
            vn_config_problem("cannot read the file: %s", strerror(errno));
        } else {
            ini->readable = true;
            if (current_holds_key)
                judge_key_file(file);
        }
        (void)vn_secret_file_close(&secret);
        active_reader = nullptr;
        if (ini->section && !reader.section_seen)
            vn_config_problem("no [%s] section", ini->section);
        if (ini->readable && ini->on_end)
            ini->on_end();
    }
    int problems = ini->problems;
    current_ini = nullptr;
    current_line = 0;
    return problems;
}
