// Child processes for integration tests: output captured to files, always
// reaped; temporary directories; free loopback ports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vt
{

// A fresh directory under $TMPDIR (or /tmp), removed recursively on destruction.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // Writes `content` to path()/name with exactly `mode` (umask not applied);
    // returns the full path. Fails the current test when it cannot.
    std::string write_file(const std::string &name, const std::string &content, mode_t mode = 0644);

  private:
    std::string path_;
};

// A child process whose standard output and error go to files in a private
// temporary directory (so a chatty child never blocks on a full pipe).
// Standard input is the given text followed by end of input, or /dev/null.
//
// The child is killed (SIGKILL) and reaped on destruction, and it also gets
// SIGKILL if the thread that started it dies first (a crashed or timed-out
// test leaves no server behind), so start it from the test's main thread or
// from a thread that outlives it.
class Process
{
  public:
    // Null when the program cannot be started (the test is failed with the reason).
    static std::unique_ptr<Process> start(const std::string &path, const std::vector<std::string> &args,
                                          const std::string &cwd = ".",
                                          const std::string *stdin_text = nullptr);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }

    // True once `needle` appears in a complete line of the output (any text
    // once the child has ended); false on timeout or when the child has ended
    // without writing it.
    bool wait_for_stderr(const std::string &needle, int timeout_ms = 10000);
    bool wait_for_stdout(const std::string &needle, int timeout_ms = 10000);

    std::string stderr_text() const;
    std::string stdout_text() const;
    size_t count_stderr(const std::string &needle) const;

    // Exit status; 128 + signal number if a signal ended it; -1 on timeout.
    int wait_exit(int timeout_ms = 10000);
    // Sends `sig` unless the child has already been reaped.
    void signal(int sig);
    // SIGTERM, wait up to timeout_ms, then SIGKILL; returns the wait_exit result.
    int stop(int timeout_ms = 10000);

  private:
    Process() = default;
    bool wait_for(const std::string &file, const std::string &needle, int timeout_ms);
    bool reap(int timeout_ms);
    // Blocks until the output files change or the child ends, at most timeout_ms.
    void wait_event(int timeout_ms);

    std::unique_ptr<TempDir> dir_;
    std::string out_path_, err_path_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int inotify_fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
};

// A port that was free for both TCP and UDP on 127.0.0.1 and on ::1 at the
// time of the call (taken from the kernel's ephemeral allocation, so two
// callers rarely get the same one).
uint16_t free_port();

// VmRSS of a process from /proc/PID/status, in KiB (-1 if unreadable).
long rss_kib(pid_t pid);

// Under AddressSanitizer, shrinks the quarantine of freed blocks (256 MiB by
// default) for the processes started afterwards, so that their memory use
// shows what they really hold on to. Nothing otherwise.
void limit_sanitizer_quarantine();

} // namespace vt
