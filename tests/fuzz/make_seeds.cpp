// Writes the seed corpora of the fuzz targets into DIR/<target>/: valid
// inputs of every kind, made with the project's own encoders under the same
// deterministic randomness the targets run with, so the fuzzer starts from
// inputs that get past the checks at the front.
// Usage: make_seeds DIR
#include "support.h"

#include "common/log.h"
#include "crypto/stream_cipher.h"
#include "obfs/obfs_http.h"
#include "obfs/obfs_tls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

using bytes = std::vector<uint8_t>;

// Set once by main before the first generator runs, and read by put for each path.
static std::string root;

// Writes one seed, replacing a file of the same name. Any failure ends the program, so a zero exit
// status means the whole corpus was written.
static void put(const char *target, const char *name, const bytes &content)
{
    std::string dir = root + "/" + target;
    // The result is ignored because the directory already exists from the target's second seed on;
    // a real failure shows up when fopen fails.
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    // fclose is part of the test because buffered bytes may only reach the disk, and fail, at that
    // point.
    if (!f || fwrite(content.data(), 1, content.size(), f) != content.size() || fclose(f) != 0) {
        perror(path.c_str());
        exit(1);
    }
}

// Stops at the first NUL, so seeds that hold zero bytes are spelled out as byte lists instead.
static bytes text(const char *s)
{
    return bytes(s, s + strlen(s));
}

// Takes its first argument by value, so the caller's bytes stay intact and can go into several
// seeds.
static bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The writer carries its state from call to call, so the order of calls is the order in the
// stream. An empty plaintext seals a zero chunk.
static bytes encrypt(vn_stream_cipher *writer, const bytes &plain)
{
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (vn_stream_cipher_encrypt(writer, plain.data(), plain.size(), &out, &len) != VN_OBFS_OK)
        exit(1);
    bytes b(out, out + len);
    free(out);
    return b;
}

// Any result but VN_OBFS_OK gives the plaintext back unchanged, and the seed then holds it as it
// is.
static bytes encode(vn_obfs *obfs, const bytes &plain)
{
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (obfs->ops.encode(obfs, plain.data(), plain.size(), &out, &len) != VN_OBFS_OK)
        return plain;
    bytes b(out, out + len);
    free(out);
    return b;
}

// Unlike encode, this ends the program when the result is not VN_OBFS_OK.
static bytes decode(vn_obfs *obfs, const bytes &wire)
{
    uint8_t *out = nullptr;
    uint64_t len = 0;
    if (obfs->ops.decode(obfs, wire.data(), wire.size(), &out, &len) != VN_OBFS_OK)
        exit(1);
    bytes b(out, out + len);
    free(out);
    return b;
}

static void streams()
{
    vn_fuzz_reset();
    vn_stream_cipher *writer = vn_stream_cipher_new(VN_FUZZ_PSK, 1460);
    // The 11 is the length of example.com.
    bytes request = {1, 1, 0, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0, 80};
    bytes one = encrypt(writer, request);
    put("fuzz_stream_decrypt", "request", cat({0}, one));
    bytes more = cat(one, encrypt(writer, bytes(3000, 'x')));
    // The zero chunk leaves the next write behind it, which takes the target into its loop of
    // decrypt calls without input.
    more = cat(more, encrypt(writer, {}));
    more = cat(more, encrypt(writer, text("after the end")));
    // Selector 97 makes the target read the stream 97 bytes at a time; 0 would hand it over in one
    // read.
    put("fuzz_stream_decrypt", "three-writes-in-pieces", cat({97}, more));
    vn_stream_cipher_free(writer);

    put("fuzz_stream_mutate", "request", cat({0, 0, 0, 0}, request));
    // Reads of 13 bytes, writes of 200, an odd end marker and one damage: offset 0 * 256 + 40 =
    // 40, XOR 1. Of the 4000 bytes, 2000 go out in ten writes, then come the zero chunk and the
    // other 2000 in one write.
    put("fuzz_stream_mutate", "split-with-end", cat({13, 200, 1, 1, 0, 40, 1}, bytes(4000, 'y')));
}

static void obfuscation()
{
    vn_fuzz_reset();
    vn_obfs *client = vn_obfs_client_http_new("example.com");
    bytes hello = encode(client, text("first"));
    put("fuzz_obfs_server_http", "upgrade", cat({0}, hello));
    put("fuzz_obfs_server_http", "upgrade-then-data", cat({0}, cat(hello, text("more"))));
    vn_obfs_free(client);
    vn_obfs *server = vn_obfs_http_new();
    bytes response = encode(server, text("reply"));
    put("fuzz_obfs_client_http", "switching", cat({0}, response));
    put("fuzz_obfs_client_http", "switching-in-pieces", cat({9}, response));
    vn_obfs_free(server);

    // The client targets encode the same first block after a reset, so the
    // session ID the server echoes here is the one they expect.
    static const uint8_t first[] = "first block";
    vn_fuzz_reset();
    client = vn_obfs_client_tls_new("example.com");
    // sizeof counts the closing NUL, giving the same twelve bytes that vn_fuzz_obfs_input encodes.
    hello = encode(client, bytes(first, first + sizeof first));
    // Made only after the client has encoded, so that the client's random draws come first after
    // the reset, as they do in the target.
    server = vn_obfs_tls_new();
    (void)decode(server, hello);
    bytes reply = encode(server, text("reply"));
    // 20000 bytes is more than the 16384 a single TLS record may carry.
    reply = cat(reply, encode(server, bytes(20000, 'z')));
    put("fuzz_obfs_client_tls", "hello-and-records", cat({0}, reply));
    put("fuzz_obfs_client_tls", "hello-in-pieces", cat({61}, reply));
    vn_obfs_free(server);
    // Encoded by the client that already sent its hello, so this is a later write and only makes
    // sense after those bytes.
    bytes big = encode(client, bytes(2000, 'w'));
    vn_obfs_free(client);
    put("fuzz_obfs_server_tls", "client-hello", cat({0}, hello));
    put("fuzz_obfs_server_tls", "client-hello-then-records", cat({0}, cat(hello, big)));

    vn_fuzz_reset();
    client = vn_obfs_client_tls_new("example.com");
    bytes long_first = encode(client, bytes(3000, 'v'));
    vn_obfs_free(client);
    put("fuzz_obfs_server_tls", "long-first-block", cat({0}, long_first));
}

static void replies()
{
    vn_fuzz_reset();
    vn_stream_cipher *server = vn_stream_cipher_new(VN_FUZZ_PSK, 1460);
    bytes ready = encrypt(server, cat({0}, text("destination bytes")));
    ready = cat(ready, encrypt(server, {}));
    put("fuzz_client_replies", "ready-then-end", cat({0}, ready));
    vn_stream_cipher_free(server);
    // A new cipher starts a separate stream; without a reset the draw counter runs on from the
    // first one.
    server = vn_stream_cipher_new(VN_FUZZ_PSK, 1460);
    // The 18 is the length of the message text.
    bytes error = encrypt(server, cat({2, 4, 18}, text("connection refused")));
    put("fuzz_client_replies", "error-in-pieces", cat({11}, error));
    vn_stream_cipher_free(server);

    // Two frames from ::ffff:127.0.0.1 port 53: one of one chunk, one of
    // three (two full ones of 257 bytes and a shorter last one). A segment
    // size of 296 makes 257 a chunk size the server uses after an idle spell.
    bytes head = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, 0, 53};
    // 19 bytes of head and 6 of text make the 25 of the first chunk.
    bytes small = cat(head, text("answer"));
    // The head counts towards the frame: 257 + 257 + 9 = 523 bytes, of which 504 are filler.
    bytes big = cat(head, bytes(257 * 2 + 9 - head.size(), 'r'));
    // Lengths are 1 + 8 * byte: 25, 257, 257, 9.
    put("fuzz_udp_reply", "small-then-long", cat({4, 0x01, 0x28, 0, 3, 32, 32, 1}, cat(small, big)));
}

// The first byte of each seed picks the parser: 0 greeting, 1 request, 2 UDP header.
static void socks5()
{
    put("fuzz_socks5", "greeting", {0, 5, 1, 0});
    put("fuzz_socks5", "connect-name", cat({1, 5, 1, 0, 3, 11}, cat(text("example.com"), {0, 80})));
    put("fuzz_socks5", "connect-v4", {1, 5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
    put("fuzz_socks5", "associate-v6",
        {1, 5, 3, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53});
    // The last byte is payload behind the header.
    put("fuzz_socks5", "udp-v4", {2, 0, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'q'});
    put("fuzz_socks5", "udp-name", cat({2, 0, 0, 0, 3, 4}, cat(text("host"), {0, 53, 'q'})));
}

static void configs()
{
    // Starts with a UTF-8 byte order mark and mixes in both comment styles, an address list and an
    // indented continuation line.
    put("fuzz_config_server", "example",
        text("\xEF\xBB\xBF[velnor-server]\nlisten = [::1]:7177\npsk = secret ; comment\nipv6 = yes\n"
             "obfs = tls\ndns = 127.0.0.53,::1\negress-interface = lo\n  continued\n# note\n"));
    put("fuzz_config_client", "example",
        text("[velnor-client]\nserver = example.com:7177\npsk = secret\nobfs = http\nobfs-host = cdn.test\n"
             "user = me\nsocks5 = 127.0.0.1:1080\ntunnel = 127.0.0.1:8080=example.com:80\n"
             "udp-tunnel = [::1]:5353=127.0.0.53:53\nquic-tunnel = 127.0.0.1:4433=host.test:443\n"
             "reuse = true\npool-size = 8\npool-idle = 30\nconnect-timeout = 5\n"
             "socks5-connect-wait = 50\nudp-idle = 60\ndns = 127.0.0.53\n"));
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    root = argv[1];
    mkdir(root.c_str(), 0755);
    // Must run before the generators, since it installs the seeded random source that makes the
    // seeds repeatable.
    vn_fuzz_init();
    // Comes after vn_fuzz_init, which turns the log levels on.
    vn_log_set_mask(0);
    streams();
    obfuscation();
    replies();
    socks5();
    configs();
    return 0;
}
