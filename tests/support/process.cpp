// Child processes, temporary directories and free ports for integration tests.
#include "support/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vt
{

namespace
{

using Clock = std::chrono::steady_clock;

// Gives an empty string when the file cannot be opened.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Milliseconds left, never negative, since poll() takes a negative timeout as "wait forever". Part
// of a millisecond is cut off, so 0.9 ms counts as expired.
int remaining_ms(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Child side of start(): only async-signal-safe calls between fork and exec.
[[noreturn]] void exec_child(const char *path, char *const argv[], const char *cwd, const char *in_path,
                             const char *out_path, const char *err_path, pid_t parent)
{
    // Dies with the thread that started it, so no test leaves a server behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, the death signal would never come; a changed
    // parent PID reveals that.
    if (getppid() != parent)
        _exit(127);
    setpgid(0, 0);
    // Opened before chdir(), so a relative temporary directory still resolves from where the test
    // runs.
    int in = open(in_path, O_RDONLY);
    int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    int err = open(err_path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(127);
    // Sockets of the test's own peers must not stay open in the child.
    close_range(3, UINT_MAX, 0);
    // The signal mask survives exec. A SIGTERM blocked in the test's thread would stay blocked in
    // the child, and stop() would have to fall back to SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(cwd) != 0)
        _exit(127);
    // Comes after chdir(), so a relative program path is resolved from `cwd`. execv() does not
    // search PATH, and returns only on failure.
    execv(path, argv);
    const char msg[] = "exec failed\n";
    (void)!write(2, msg, sizeof(msg) - 1);
    _exit(127);
}

} // namespace

TempDir::TempDir()
{
    const char *base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/velnor-test-XXXXXX";
    // mkdtemp() replaces the X's in place. On failure `path_` stays empty, which start() and the
    // destructor check for.
    if (!mkdtemp(templ.data())) {
        ADD_FAILURE() << "mkdtemp " << templ << ": " << strerror(errno);
        return;
    }
    path_ = templ;
}

TempDir::~TempDir()
{
    if (path_.empty())
        return;
    // Taking the error code keeps remove_all() from throwing out of a destructor for failures in
    // the file system.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string &name, const std::string &content, mode_t mode)
{
    std::string full = path_ + "/" + name;
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "open " << full << ": " << strerror(errno);
        return full;
    }
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            ADD_FAILURE() << "write " << full << ": " << strerror(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    // open() applies the umask (0666 under 022 becomes 0644) and ignores the mode for a file that
    // already exists, so the exact mode is set here.
    if (fchmod(fd, mode) != 0)
        ADD_FAILURE() << "fchmod " << full << ": " << strerror(errno);
    close(fd);
    return full;
}

std::unique_ptr<Process> Process::start(const std::string &path, const std::vector<std::string> &args,
                                        const std::string &cwd, const std::string *stdin_text)
{
    std::unique_ptr<Process> p(new Process());
    p->dir_ = std::make_unique<TempDir>();
    if (p->dir_->path().empty())
        return nullptr;
    p->out_path_ = p->dir_->path() + "/stdout";
    p->err_path_ = p->dir_->path() + "/stderr";
    std::string in_path = stdin_text ? p->dir_->write_file("stdin", *stdin_text) : "/dev/null";
    p->dir_->write_file("stdout", "");
    p->dir_->write_file("stderr", "");

    // The watch is in place before the fork, so no output of the child can precede it. It covers
    // the directory and therefore both output files.
    p->inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (p->inotify_fd_ >= 0)
        inotify_add_watch(p->inotify_fd_, p->dir_->path().c_str(), IN_MODIFY);

    std::vector<std::string> argv_text;
    argv_text.push_back(path);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // The pointers are taken only once `argv_text` is complete, since a growing vector would move
    // its strings. All of this is built before the fork because the child must not allocate
    // memory.
    for (auto &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return nullptr;
    }
    if (pid == 0)
        exec_child(path.c_str(), argv.data(), cwd.c_str(), in_path.c_str(), p->out_path_.c_str(),
                   p->err_path_.c_str(), parent);
    p->pid_ = pid;
    // Becomes readable when the child exits. Where the call is not supported it is -1, and reap()
    // polls at short intervals instead.
    p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return p;
}

Process::~Process()
{
    // Once reaped, the PID may belong to another process, so it must not be signalled. Otherwise
    // the child is killed and waited for, leaving no zombie.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (pidfd_ >= 0)
        close(pidfd_);
    if (inotify_fd_ >= 0)
        close(inotify_fd_);
}

// Sleeps until an output file changes, the child ends or the time is up, without telling which;
// callers check again for themselves.
void Process::wait_event(int timeout_ms)
{
    pollfd fds[2];
    nfds_t n = 0;
    if (inotify_fd_ >= 0)
        fds[n++] = {inotify_fd_, POLLIN, 0};
    // The descriptor of an ended process stays readable, so including it after the reap would make
    // every wait return at once.
    if (pidfd_ >= 0 && !reaped_)
        fds[n++] = {pidfd_, POLLIN, 0};
    // Without inotify the files are polled at a short interval.
    if (inotify_fd_ < 0 && timeout_ms > 20)
        timeout_ms = 20;
    poll(fds, n, timeout_ms);
    if (inotify_fd_ >= 0) {
        char drain[4096];
        // Old events are discarded so that the next poll sleeps. Nothing is lost: the data behind
        // them is already in the files, which the caller reads after this returns.
        while (read(inotify_fd_, drain, sizeof(drain)) > 0) {
        }
    }
}

bool Process::reap(int timeout_ms)
{
    // A child can be waited for only once, so its status is kept for later calls.
    if (reaped_)
        return true;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            // Follows the shell: exit code 3 gives 3, death by SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        if (r < 0 && errno != EINTR)
            return false;
        // Checked after waitpid(), so a timeout of 0 still makes one attempt, without sleeping.
        int left = remaining_ms(deadline);
        if (left == 0)
            return false;
        pollfd fd = {pidfd_, POLLIN, 0};
        if (pidfd_ >= 0)
            poll(&fd, 1, left);
        else
            poll(nullptr, 0, left < 10 ? left : 10);
    }
}

bool Process::wait_for(const std::string &file, const std::string &needle, int timeout_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Must come before the read. If the child has ended here, the text read next is final; the
        // other way round, output written between the two steps would be missed. While it runs,
        // "ready\nlist" is cut to "ready\n", and text with no newline yet is cut to nothing.
        bool ended = reap(0);
        std::string text = read_file(file);
        // A log line reaches the file in several writes: while the child runs,
        // only complete lines count, so a caller that matched sees the whole line.
        if (!ended)
            text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
        if (text.find(needle) != std::string::npos)
            return true;
        // Everything the child wrote is in the file once it has been reaped.
        if (ended)
            return false;
        int left = remaining_ms(deadline);
        if (left == 0)
            return false;
        wait_event(left);
    }
}

bool Process::wait_for_stderr(const std::string &needle, int timeout_ms)
{
    return wait_for(err_path_, needle, timeout_ms);
}

bool Process::wait_for_stdout(const std::string &needle, int timeout_ms)
{
    return wait_for(out_path_, needle, timeout_ms);
}

std::string Process::stderr_text() const
{
    return read_file(err_path_);
}
std::string Process::stdout_text() const
{
    return read_file(out_path_);
}

size_t Process::count_stderr(const std::string &needle) const
{
    // An empty needle matches everywhere and would never advance the search.
    if (needle.empty())
        return 0;
    std::string text = stderr_text();
    size_t count = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        count++;
    return count;
}

int Process::wait_exit(int timeout_ms)
{
    // -1 means the child has not been reaped in time; it keeps running.
    return reap(timeout_ms) ? status_ : -1;
}

void Process::signal(int sig)
{
    if (!reaped_)
        kill(pid_, sig);
}

int Process::stop(int timeout_ms)
{
    // Asks first and kills only when the time is up. Each phase has its own timeout, so the call
    // can take twice `timeout_ms`.
    signal(SIGTERM);
    if (reap(timeout_ms))
        return status_;
    signal(SIGKILL);
    return wait_exit(timeout_ms);
}

uint16_t free_port()
{
    // Binds without listening, so closing leaves nothing in TIME_WAIT.
    auto try_bind = [](int family, int type, uint16_t port, int *fd_out) -> uint16_t {
        int fd = socket(family, type | SOCK_CLOEXEC, 0);
        *fd_out = fd;
        if (fd < 0)
            return 0;
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET) {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        } else {
            int one = 1;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        }
        if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0)
            return 0;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
            return 0;
        return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    };
    for (int attempt = 0; attempt < 200; attempt++) {
        int fds[4] = {-1, -1, -1, -1};
        uint16_t port = try_bind(AF_INET, SOCK_STREAM, 0, &fds[0]);
        bool ok = port != 0 && try_bind(AF_INET, SOCK_DGRAM, port, &fds[1]) == port &&
                  try_bind(AF_INET6, SOCK_STREAM, port, &fds[2]) == port &&
                  try_bind(AF_INET6, SOCK_DGRAM, port, &fds[3]) == port;
        // Descriptors are stored even when the bind failed, so they are closed here too; those
        // never tried are still -1.
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        if (ok)
            return port;
    }
    ADD_FAILURE() << "no port free for TCP and UDP on 127.0.0.1 and ::1";
    return 0;
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

void limit_sanitizer_quarantine()
{
#if defined(__SANITIZE_ADDRESS__)
    std::string asan = "quarantine_size_mb=1";
    // Added after existing options, since a later setting overrides an earlier one:
    // "detect_leaks=0" becomes "detect_leaks=0:quarantine_size_mb=1". It reaches children started
    // afterwards, which inherit the environment; this process read its own options at startup.
    if (const char *existing = getenv("ASAN_OPTIONS"))
        asan = std::string(existing) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
}

} // namespace vt
