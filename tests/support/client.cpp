// velnor-client child processes and the peers of the client tests.
#include "support/client.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <random>

namespace vt
{

// Runs the client and its peers as child processes for tests. The client constructor turns the
// options into a config file, starts the binary and holds the test until standard error shows a
// line for each listener, and for the workers when more than one is asked for; ready() turns true
// after that. The destructor stops the child and then searches its output for sanitizer reports.
// HttpServer follows the same pattern with a Python script whose first output line carries its
// port, and run() executes helper programs such as openssl and sha256sum to their end.
Client::Client(ClientOptions o)
{
    std::string conf =
        "[velnor-client]\nserver = " + o.server + "\n" + (o.psk.empty() ? "" : "psk = " + o.psk + "\n");
    std::vector<std::string> listening;
    // Under VELNOR_TEST_CLIENT_WORKERS the client runs that many workers,
    // unless the test sets its own; with more than one, ready means all of
    // them serve.
    std::string workers;
    // The last workers line wins. Only its value is kept, for the choice below and for the line to
    // wait for; the setting itself reaches the config with the other lines.
    for (const std::string &line : o.lines)
        if (line.compare(0, 7, "workers") == 0)
            workers = line.substr(line.find('=') + 1);
    const char *from_env = getenv("VELNOR_TEST_CLIENT_WORKERS");
    if (workers.empty() && from_env != nullptr && from_env[0] != '\0') {
        workers = from_env;
        conf += "workers = " + workers + "\n";
    }
    // Drop the blanks after the equals sign, so that " 2" becomes "2" and the comparison with "1"
    // and the expected log text both match.
    workers.erase(0, workers.find_first_not_of(' '));
    for (const std::string &line : o.lines) {
        conf += line + "\n";
        // "socks5 = ADDR:PORT", "tunnel = ADDR:PORT=..." and the like: the
        // client logs "Listening on ADDR:PORT" for each.
        for (const char *key : {"socks5", "http-proxy", "tunnel", "udp-tunnel", "quic-tunnel"}) {
            std::string k = key;
            // The first non-blank after the key must be the equals sign, so a longer option name
            // that merely starts with a key is not taken for a listener.
            size_t eq = line.find_first_not_of(' ', k.size());
            if (line.compare(0, k.size(), k) != 0 || eq == std::string::npos || line[eq] != '=')
                continue;
            std::string rest = line.substr(line.find('=') + 1);
            rest.erase(0, rest.find_first_not_of(' '));
            std::string local = rest.substr(0, rest.find('='));
            local.erase(local.find_last_not_of(' ') + 1);
            if (!local.empty() && local.front() == '[') // "[::1]:53" is logged as "::1:53"
                local = local.substr(1, local.find(']') - 1) + local.substr(local.find(']') + 1);
            listening.push_back("Listening on " + local);
        }
    }
    std::string path = dir_.write_file("velnor-client.conf", conf, 0600);
    std::vector<std::string> args = {"-c", path};
    args.insert(args.end(), o.args.begin(), o.args.end());
    process_ = Process::start(VELNOR_CLIENT_BIN, args, dir_.path());
    if (process_ == nullptr)
        return;
    // A single worker adds nothing to wait for, as the count is expected only when several run.
    if (!listening.empty() && !workers.empty() && workers != "1")
        listening.push_back("Running " + workers + " workers");
    for (const std::string &needle : listening)
        if (!process_->wait_for_stderr(needle, 10000)) {
            ADD_FAILURE() << "velnor-client did not report '" << needle << "':\n" << process_->stderr_text();
            return;
        }
    ready_ = true;
}

Client::~Client()
{
    if (process_ == nullptr)
        return;
    // Stop the child before reading its output, so that reports written while it shuts down are
    // searched too.
    process_->stop(5000);
    std::string err = process_->stderr_text();
    for (const char *bad : {"Sanitizer", "runtime error:"})
        if (err.find(bad) != std::string::npos)
            ADD_FAILURE() << "velnor-client reported an error:\n" << err;
}

// A status of -1 covers both a program that could not be started, with empty output, and one that
// ran out of time. In the second case the output written up to the stop is still returned.
RunResult run(const std::string &path, const std::vector<std::string> &args, int timeout_ms)
{
    RunResult r{-1, "", ""};
    std::unique_ptr<Process> p = Process::start(path, args);
    if (p == nullptr)
        return r;
    r.status = p->wait_exit(timeout_ms);
    if (r.status == -1)
        p->stop(1000);
    r.out = p->stdout_text();
    r.err = p->stderr_text();
    return r;
}

// Arguments are the root directory and, for TLS, certificate and key. A chunked body is read as a
// hex size line, the data and its line end, until size 0; the trailer lines are then consumed up
// to the blank one. Port 0 lets the system choose, and the flush matters because piped output is
// otherwise buffered and the waiting constructor would not see the port.
static const char *HTTP_SERVER_SCRIPT = R"(import hashlib, http.server, os, sys

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_PUT(self):
        digest = hashlib.sha256()
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            while True:
                size = int(self.rfile.readline().split(b';')[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b'\r\n', b'\n', b''):
                        pass
                    break
                digest.update(self.rfile.read(size))
                self.rfile.readline()
        left = int(self.headers.get('Content-Length', 0))
        while left > 0:
            block = self.rfile.read(min(left, 1 << 20))
            if not block:
                break
            digest.update(block)
            left -= len(block)
        body = digest.hexdigest().encode()
        self.send_response(200)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT

os.chdir(sys.argv[1])
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
if len(sys.argv) > 3:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print('PORT', server.server_address[1], flush=True)
server.serve_forever()
)";

// Each failure returns with port_ still 0, which is what ready() tests.
HttpServer::HttpServer(const std::string &root, bool tls)
{
    std::string script = dir_.write_file("http_server.py", HTTP_SERVER_SCRIPT);
    std::vector<std::string> args = {script, root};
    if (tls) {
        cert_ = dir_.path() + "/cert.pem";
        std::string key = dir_.path() + "/key.pem";
        RunResult r = run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                               key, "-out", cert_, "-days", "2", "-subj", "/CN=localhost",
                                               "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
        if (r.status != 0) {
            ADD_FAILURE() << "openssl req failed: " << r.err;
            return;
        }
        args.push_back(cert_);
        args.push_back(key);
    }
    process_ = Process::start("/usr/bin/python3", args);
    // Waiting for the newline ensures that the whole port line has arrived before it is parsed.
    // The socket is already listening when the script prints it.
    if (process_ == nullptr || !process_->wait_for_stdout("\n", 15000)) {
        ADD_FAILURE() << "HTTP server did not start";
        return;
    }
    std::string out = process_->stdout_text();
    unsigned port = 0;
    if (sscanf(out.c_str(), "PORT %u", &port) == 1)
        port_ = static_cast<uint16_t>(port);
}

// The first 64 characters are the 256 bits in hex; the file name follows them. The failure text is
// shorter, so it cannot equal a real digest.
std::string sha256_file(const std::string &path)
{
    RunResult r = run("/usr/bin/sha256sum", {path});
    return r.status == 0 ? r.out.substr(0, 64) : "sha256sum failed";
}

// Writes blocks of 8192 words, 65536 bytes each, and cuts the last one: 100000 bytes are written
// as 65536 and 34464. With the same seed, a shorter file is a prefix of a longer one. Size 0
// leaves an empty file.
void write_random_file(const std::string &path, size_t size, uint32_t seed)
{
    std::mt19937_64 gen(seed);
    std::ofstream f(path, std::ios::binary);
    std::vector<uint64_t> block(8192);
    while (size > 0) {
        for (uint64_t &w : block)
            w = gen();
        size_t n = std::min(size, block.size() * sizeof(uint64_t));
        f.write(reinterpret_cast<const char *>(block.data()), static_cast<std::streamsize>(n));
        size -= n;
    }
}

} // namespace vt
