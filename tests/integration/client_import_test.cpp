// A velnor:// URI handed to velnor-client: imported into a new owner-only file,
// or given as the `server` value, it reaches the server with its key and
// obfuscation.
#include "support/client.h"
#include "support/net.h"
#include "support/process.h"
#include "support/server.h"
#include "wire/share_uri.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace
{

std::string uri_for(const vt::Server &server, const char *obfs)
{
    vn_share_uri u;
    u.psk = vt::TEST_PSK;
    u.host = server.host();
    u.port = server.port();
    u.obfs = obfs;
    u.label = "alice";
    return vn_share_uri_encode(u);
}

vt::ServerOptions with_obfs(const char *obfs)
{
    vt::ServerOptions o;
    o.extra_lines.push_back(std::string("obfs = ") + obfs);
    return o;
}

TEST(ClientImport, ImportedFileIsOwnerOnlyAndReachesTheServer)
{
    vt::Server server(with_obfs("http"));
    ASSERT_TRUE(server.ready());
    vt::TempDir dir;
    std::string path = dir.path() + "/imported.conf";
    std::string uri = uri_for(server, "http");

    auto imported = vt::run(VELNOR_CLIENT_BIN, {"--import", uri, "-c", path}, 15000);
    ASSERT_EQ(imported.status, 0) << imported.err;
    EXPECT_EQ(imported.out.find(vt::TEST_PSK), std::string::npos) << "the key is never printed";
    EXPECT_EQ(imported.err.find(vt::TEST_PSK), std::string::npos);
    struct stat st {
    };
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto ping = vt::run(VELNOR_CLIENT_BIN, {"--ping", "-c", path}, 15000);
    EXPECT_EQ(ping.status, 0) << ping.err;
    EXPECT_NE(ping.out.find("Pong from"), std::string::npos);

    // A second import never replaces the file.
    std::string other = uri;
    other.replace(other.find("@"), 0, "x");
    auto again = vt::run(VELNOR_CLIENT_BIN, {"--import", other, "-c", path}, 15000);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
    auto still = vt::run(VELNOR_CLIENT_BIN, {"--ping", "-c", path}, 15000);
    EXPECT_EQ(still.status, 0) << still.err;
}

TEST(ClientImport, UriAsTheServerValueCarriesKeyAndObfuscation)
{
    vt::Server server(with_obfs("tls"));
    ASSERT_TRUE(server.ready());
    vt::Client ping({uri_for(server, "tls"), "", {}, {"--ping"}});
    EXPECT_EQ(ping.process().wait_exit(15000), 0) << ping.process().stderr_text();

    // Without the obfuscation the same key does not get through, so the URI's
    // query was what made the first ping work.
    vt::Client plain({uri_for(server, "off"), "", {}, {"--ping"}});
    EXPECT_EQ(plain.process().wait_exit(15000), 1);

    vn_share_uri broken;
    std::string bad = uri_for(server, "tls");
    bad.insert(bad.find('#'), "&colour=red");
    ASSERT_NE(vn_share_uri_decode(bad.c_str(), &broken), nullptr);
    vt::Client refused({bad, "", {}, {"--ping"}});
    EXPECT_EQ(refused.process().wait_exit(15000), 1);
    std::string err = refused.process().stderr_text();
    EXPECT_NE(err.find("Invalid velnor:// URI for 'server': an unknown query key"), std::string::npos) << err;
    EXPECT_EQ(err.find(vt::TEST_PSK), std::string::npos) << "a refused URI is not quoted";
}

} // namespace
