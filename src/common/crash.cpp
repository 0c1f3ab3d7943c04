// Crash handler for SIGSEGV and SIGABRT.
#include "common/crash.h"

#include <csignal>
#include <execinfo.h>
#include <unistd.h>

static constexpr int MAX_FRAMES = 50;

void vn_crash_handler(int signal_number)
{
    void *frames[MAX_FRAMES];
    int count = backtrace(frames, MAX_FRAMES);

    // "Error: signal %d:\n" without stdio, which is not safe here.
    char line[32] = "Error: signal ";
    int at = 14;
    char digits[12];
    int n = 0;
    unsigned value = signal_number < 0 ? 0u : static_cast<unsigned>(signal_number);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0)
        line[at++] = digits[--n];
    line[at++] = ':';
    line[at++] = '\n';
    (void)!write(STDERR_FILENO, line, static_cast<size_t>(at));

    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    _exit(1);
}

void vn_crash_handler_install()
{
    // The first backtrace() loads the unwinder, which may allocate: do it now
    // rather than inside the handler.
    void *warm[1];
    backtrace(warm, 1);
    signal(SIGSEGV, vn_crash_handler);
    signal(SIGABRT, vn_crash_handler);
}
