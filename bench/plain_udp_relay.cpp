// The floor a UDP relay can reach on this machine, for bench/e2e.sh: copies
// datagrams between 127.0.0.1:LISTEN_PORT and 127.0.0.1:DEST_PORT with no
// encryption and no per-flow state beyond the last sender, which gets the
// destination's replies. Each readable socket is drained in batches: one
// recvmmsg and one sendmmsg per batch, so a proxy's CPU per datagram can be
// set against the least a relay in user space pays.
//
// Usage: plain_udp_relay LISTEN_PORT DEST_PORT SECONDS
// Exits 0 after SECONDS (at most a day), 1 on a socket error.
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr unsigned kBatch = 64;
constexpr size_t kMaxDatagram = 65536;

sockaddr_in loopback(unsigned port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int fail(const char *what)
{
    perror(what);
    return 1;
}

struct Batch {
    std::vector<char> data = std::vector<char>(kBatch * kMaxDatagram);
    std::array<iovec, kBatch> iov{};
    std::array<mmsghdr, kBatch> msgs{};
    std::array<sockaddr_in, kBatch> from{};

    // Reads up to kBatch datagrams without blocking; returns how many.
    int receive(int fd)
    {
        for (unsigned i = 0; i < kBatch; i++) {
            iov[i] = {data.data() + i * kMaxDatagram, kMaxDatagram};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int n = recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        return n < 0 ? 0 : n;
    }

    // Sends the n datagrams just received to `to` (nullptr: the socket's
    // connected peer). Datagrams the kernel refuses are dropped, as any
    // relay under overload drops them.
    void send(int fd, int n, const sockaddr_in *to)
    {
        for (int i = 0; i < n; i++) {
            iov[i].iov_len = msgs[i].msg_len;
            msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(to);
            msgs[i].msg_hdr.msg_namelen = to ? sizeof *to : 0;
        }
        int sent = 0;
        for (int tries = 0; sent < n && tries < 4; tries++) {
            int r = sendmmsg(fd, msgs.data() + sent, static_cast<unsigned>(n - sent), 0);
            if (r <= 0)
                break;
            sent += r;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s LISTEN_PORT DEST_PORT SECONDS\n", argv[0]);
        return 2;
    }
    unsigned listen_port = static_cast<unsigned>(atoi(argv[1]));
    unsigned dest_port = static_cast<unsigned>(atoi(argv[2]));
    double seconds = atof(argv[3]);
    if (listen_port == 0 || dest_port == 0 || seconds <= 0 || seconds > 86400) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }

    int front = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in bind_addr = loopback(listen_port);
    if (front < 0 || bind(front, reinterpret_cast<sockaddr *>(&bind_addr), sizeof bind_addr) != 0)
        return fail("listen");
    int back = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dest = loopback(dest_port);
    if (back < 0 || connect(back, reinterpret_cast<sockaddr *>(&dest), sizeof dest) != 0)
        return fail("destination");

    using clock = std::chrono::steady_clock;
    auto end =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    Batch batch;
    sockaddr_in peer{};
    bool have_peer = false;
    std::array<pollfd, 2> fds{{{front, POLLIN, 0}, {back, POLLIN, 0}}};
    while (clock::now() < end) {
        // Wakes at least every 100 ms to honour the deadline when idle.
        int ready = poll(fds.data(), fds.size(), 100);
        if (ready < 0 && errno != EINTR)
            return fail("poll");
        if (ready <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int n = batch.receive(front);
            if (n > 0) {
                peer = batch.from[static_cast<unsigned>(n - 1)];
                have_peer = true;
                batch.send(back, n, nullptr);
            }
        }
        if (fds[1].revents & POLLIN) {
            int n = batch.receive(back);
            if (n > 0 && have_peer)
                batch.send(front, n, &peer);
        }
    }
    return 0;
}
