// A TCP relay that holds every chunk for a fixed delay in each direction, to
// give a link the latency of a LAN where the kernel has no netem: the fleet
// benchmark puts it in front of Redis.
//
// Usage: delay_relay LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_US SECONDS
// Runs for at most SECONDS (bounded like every benchmark process), one
// thread per direction per connection and one per direction to send on time.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using clock_type = std::chrono::steady_clock;

struct chunk {
    clock_type::time_point due;
    std::string bytes;
};

// One direction: a reader stamps each chunk, a sender writes it once due.
struct pipe_dir {
    int from;
    int to;
    std::chrono::microseconds delay;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<chunk> queue;
    bool ended = false;

    void read_loop()
    {
        std::vector<char> buf(1 << 16);
        for (;;) {
            ssize_t n = recv(from, buf.data(), buf.size(), 0);
            std::lock_guard<std::mutex> hold(mu);
            if (n <= 0) {
                ended = true;
                cv.notify_one();
                return;
            }
            queue.push_back({clock_type::now() + delay, std::string(buf.data(), static_cast<size_t>(n))});
            cv.notify_one();
        }
    }

    void send_loop()
    {
        for (;;) {
            chunk c;
            {
                std::unique_lock<std::mutex> hold(mu);
                cv.wait(hold, [this] { return ended || !queue.empty(); });
                if (queue.empty()) {
                    shutdown(to, SHUT_WR);
                    return;
                }
                c = std::move(queue.front());
                queue.pop_front();
            }
            // A timer sleep: the kernel's timer slack (50 us by default)
            // adds to the delay, which spinning would avoid at the price of
            // a core the benchmark needs for the servers.
            std::this_thread::sleep_until(c.due);
            size_t off = 0;
            while (off < c.bytes.size()) {
                ssize_t n = send(to, c.bytes.data() + off, c.bytes.size() - off, MSG_NOSIGNAL);
                if (n <= 0)
                    return;
                off += static_cast<size_t>(n);
            }
        }
    }
};

sockaddr_in address(const char *host, int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", host);
        exit(2);
    }
    return a;
}

void serve(int client, sockaddr_in target, std::chrono::microseconds delay)
{
    int server = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(server, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        close(client);
        close(server);
        return;
    }
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pipe_dir up{client, server, delay, {}, {}, {}, false};
    pipe_dir down{server, client, delay, {}, {}, {}, false};
    std::thread t1([&] { up.read_loop(); });
    std::thread t2([&] { up.send_loop(); });
    std::thread t3([&] { down.read_loop(); });
    std::thread t4([&] { down.send_loop(); });
    t1.join();
    t2.join();
    t3.join();
    t4.join();
    close(client);
    close(server);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s LISTEN_ADDR LISTEN_PORT TARGET_ADDR TARGET_PORT DELAY_US SECONDS\n",
                argv[0]);
        return 2;
    }
    sockaddr_in listen_at = address(argv[1], atoi(argv[2]));
    sockaddr_in target = address(argv[3], atoi(argv[4]));
    std::chrono::microseconds delay(atoi(argv[5]));
    double seconds = atof(argv[6]);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&listen_at), sizeof listen_at) != 0 || listen(fd, 128) != 0) {
        perror("listen");
        return 1;
    }
    auto end = clock_type::now() + std::chrono::duration<double>(seconds);
    while (clock_type::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        int client = accept(fd, nullptr, nullptr);
        if (client >= 0)
            std::thread(serve, client, target, delay).detach();
    }
    return 0;
}
