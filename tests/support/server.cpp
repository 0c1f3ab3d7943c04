// A velnor-server child process for integration tests.
#include "support/server.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace vt
{

Server::Server(ServerOptions o) : options_(std::move(o))
{
    for (int attempt = 0; attempt < 3; attempt++) {
        port_ = free_port();
        std::string host =
            options_.listen.find(':') != std::string::npos ? "[" + options_.listen + "]" : options_.listen;
        std::ostringstream conf;
        conf << "[velnor-server]\nlisten = " << host << ":" << port_ << "\npsk = " << options_.psk << "\n";
        for (const auto &line : options_.extra_lines)
            conf << line << "\n";
        std::string path = dir_.write_file("velnor-server.conf", conf.str(), 0600);

        std::vector<std::string> args = {"-c", path};
        args.insert(args.end(), options_.args.begin(), options_.args.end());
        process_ = Process::start(VELNOR_SERVER_BIN, args, dir_.path());
        if (!process_)
            return;
        if (process_->wait_for_stderr("Start velnor quic proxy server", 30000)) {
            ready_ = true;
            return;
        }
        // Someone else took the port between free_port() and the bind.
        if (process_->stderr_text().find("Bind error") == std::string::npos)
            break;
    }
    // Tests assert on ready(); this shows them why it is false.
    std::cerr << "velnor-server did not get ready; its standard error:\n"
              << (process_ ? process_->stderr_text() : std::string("(not started)\n"));
}

Server::~Server()
{
    if (process_)
        process_->stop();
}

long Server::rss_kib() const
{
    if (!process_)
        return -1;
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace vt
