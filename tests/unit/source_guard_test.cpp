// Per-source budgets: the failure buckets and the pending cap refuse only the
// source that used them up, datagrams never cost a TCP client its admission,
// an address that authenticated passes its source's empty bucket, every
// thread sees one table, sources are told apart the way the guard keys them,
// and a limit of 0 turns its check off. The refill rate is kept tiny so that
// no test depends on how fast it runs.
#include "guard/source_guard.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

namespace
{

sockaddr_storage addr(const std::string &text, uint16_t port = 4000)
{
    sockaddr_storage s{};
    if (text.find(':') == std::string::npos) {
        auto *in = reinterpret_cast<sockaddr_in *>(&s);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, text.c_str(), &in->sin_addr);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr);
    }
    return s;
}

const sockaddr *sa(const sockaddr_storage &s)
{
    return reinterpret_cast<const sockaddr *>(&s);
}

// A connection that has sent nothing yet.
vn_source_guard_entry *admit_silent(const sockaddr *peer, bool *admitted)
{
    return vn_source_guard_admit(peer, false, admitted);
}

class SourceGuard : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        vn_source_guard_reset();
        vn_source_guard_configure({0.001, 3, 2, 300});
    }
    void TearDown() override
    {
        vn_source_guard_reset();
        vn_source_guard_configure(VN_SOURCE_GUARD_DEFAULTS);
    }
    // Admits a connection from `a` and ends it unauthenticated.
    static bool fail_once(const sockaddr_storage &a)
    {
        bool admitted = false;
        vn_source_guard_entry *slot = admit_silent(sa(a), &admitted);
        vn_source_guard_release(slot);
        return admitted;
    }
    static bool admit_and_authenticate(const sockaddr_storage &a)
    {
        bool admitted = false;
        vn_source_guard_entry *slot = admit_silent(sa(a), &admitted);
        vn_source_guard_authenticated(slot, sa(a));
        return admitted;
    }
};

TEST_F(SourceGuard, FailedAuthenticationsEmptyOnlyTheirSourcesBucket)
{
    auto flooder = addr("127.0.2.1"), client = addr("127.0.0.1");
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(fail_once(flooder)) << i;
    EXPECT_FALSE(fail_once(flooder));
    EXPECT_TRUE(vn_source_guard_datagram_allowed(sa(flooder))) << "datagrams have a budget of their own";
    // Another port of the same address is the same source; another address is not.
    EXPECT_FALSE(admit_and_authenticate(addr("127.0.2.1", 5000)));
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(admit_and_authenticate(client)) << "authenticated connections cost nothing";
    EXPECT_TRUE(vn_source_guard_datagram_allowed(sa(client)));
}

// Anyone can send datagrams in a client's name: failed ones empty only the
// source's datagram budget, never the one that admits its connections.
TEST_F(SourceGuard, FailedDatagramsNeverLimitConnections)
{
    auto source = addr("10.1.1.1");
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(vn_source_guard_datagram_allowed(sa(source)));
        vn_source_guard_datagram_failed(sa(source));
    }
    EXPECT_FALSE(vn_source_guard_datagram_allowed(sa(source)));
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(fail_once(source)) << "connection " << i;
    EXPECT_FALSE(fail_once(source)) << "its own TCP failures still count";
}

// Behind one IPv4 address (a NAT) or inside one IPv6 /64, a neighbour that
// keeps failing empties the source's bucket; an address that authenticated
// lately is still admitted, within the pending cap.
TEST_F(SourceGuard, RecentlyAuthenticatedAddressPassesAnEmptyBucket)
{
    struct Case {
        const char *client;
        const char *neighbour;
        bool neighbour_admitted; // the same address as the client's: trusted alike
    } cases[] = {
        {"192.0.2.7", "192.0.2.7", true},
        {"2001:db8:1:2::1", "2001:db8:1:2::2", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.neighbour);
        vn_source_guard_reset();
        ASSERT_TRUE(admit_and_authenticate(addr(c.client, 4000)));
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(fail_once(addr(c.neighbour, 5000)));
        for (int i = 0; i < 5; i++)
            EXPECT_TRUE(admit_and_authenticate(addr(c.client, static_cast<uint16_t>(4001 + i)))) << i;
        EXPECT_EQ(fail_once(addr(c.neighbour, 5001)), c.neighbour_admitted);

        // The pending cap (2) holds for a trusted address too.
        bool admitted = false;
        vn_source_guard_entry *a = admit_silent(sa(addr(c.client)), &admitted);
        vn_source_guard_entry *b = admit_silent(sa(addr(c.client)), &admitted);
        EXPECT_EQ(admit_silent(sa(addr(c.client)), &admitted), nullptr);
        EXPECT_FALSE(admitted);
        vn_source_guard_release(a);
        vn_source_guard_release(b);
    }
    // Without trust the bucket decides alone.
    vn_source_guard_reset();
    vn_source_guard_configure({0.001, 3, 2, 0});
    ASSERT_TRUE(admit_and_authenticate(addr("192.0.2.7")));
    for (int i = 0; i < 3; i++)
        (void)fail_once(addr("192.0.2.7"));
    EXPECT_FALSE(admit_and_authenticate(addr("192.0.2.7")));
}

// Workers run on threads of their own: what one of them counted limits the
// source on every other.
TEST_F(SourceGuard, OneTableForEveryThread)
{
    auto source = addr("198.51.100.4");
    std::thread worker([&] {
        for (int i = 0; i < 3; i++)
            EXPECT_TRUE(fail_once(source));
        vn_source_guard_datagram_failed(sa(source));
    });
    worker.join();
    EXPECT_FALSE(fail_once(source));
    EXPECT_EQ(vn_source_guard_size(), 1u);

    bool admitted = false;
    auto other = addr("198.51.100.5");
    vn_source_guard_entry *held[2] = {};
    std::thread first([&] {
        bool ok = false;
        held[0] = admit_silent(sa(other), &ok);
        held[1] = admit_silent(sa(other), &ok);
    });
    first.join();
    EXPECT_EQ(admit_silent(sa(other), &admitted), nullptr) << "the cap counts every thread's";
    vn_source_guard_authenticated(held[0], sa(other));
    vn_source_guard_release(held[1]);
}

TEST_F(SourceGuard, PendingConnectionsAreCappedPerSource)
{
    auto source = addr("127.0.3.1");
    bool admitted = false;
    vn_source_guard_entry *a = admit_silent(sa(source), &admitted);
    EXPECT_TRUE(admitted);
    vn_source_guard_entry *b = admit_silent(sa(source), &admitted);
    EXPECT_TRUE(admitted);
    EXPECT_EQ(admit_silent(sa(source), &admitted), nullptr);
    EXPECT_FALSE(admitted);
    EXPECT_TRUE(admit_and_authenticate(addr("127.0.3.2"))) << "another address has its own cap";
    vn_source_guard_authenticated(a, sa(source));
    EXPECT_TRUE(admit_and_authenticate(source)) << "an authenticated connection frees its slot";
    vn_source_guard_release(b);
}

// A burst accepted in one go is all pending for a moment: connections whose
// first bytes are already there pass the cap, silent ones do not; the
// failure bucket holds for both.
TEST_F(SourceGuard, ConnectionsThatAlreadySpokePassThePendingCap)
{
    auto source = addr("127.0.4.1");
    bool admitted = false;
    std::vector<vn_source_guard_entry *> slots;
    for (int i = 0; i < 2; i++)
        slots.push_back(vn_source_guard_admit(sa(source), false, &admitted));
    EXPECT_EQ(vn_source_guard_admit(sa(source), false, &admitted), nullptr);
    EXPECT_FALSE(admitted);
    for (int i = 0; i < 5; i++) {
        slots.push_back(vn_source_guard_admit(sa(source), true, &admitted));
        EXPECT_TRUE(admitted) << i;
    }
    for (auto *slot : slots)
        vn_source_guard_release(slot);
    EXPECT_EQ(vn_source_guard_admit(sa(source), true, &admitted), nullptr) << "the bucket is empty";
    EXPECT_FALSE(admitted);
}

TEST_F(SourceGuard, SourcesAreKeyedByIPv4AddressOrIPv6Prefix)
{
    struct Case {
        const char *flooder;
        const char *other;
        bool same_source;
    } cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true}, // one /64
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::ffff:192.0.2.7", "192.0.2.7", true}, // dual-stack socket: IPv4-mapped
        {"192.0.2.7", "192.0.2.8", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.flooder) + " / " + c.other);
        vn_source_guard_reset();
        for (int i = 0; i < 3; i++) {
            (void)fail_once(addr(c.flooder));
            vn_source_guard_datagram_failed(sa(addr(c.flooder)));
        }
        EXPECT_EQ(vn_source_guard_datagram_allowed(sa(addr(c.other))), !c.same_source);
        EXPECT_EQ(fail_once(addr(c.other)), !c.same_source);
    }
}

TEST_F(SourceGuard, ZeroLimitsTurnTheChecksOff)
{
    vn_source_guard_configure({0, 3, 0, 300});
    auto source = addr("127.0.2.1");
    for (int i = 0; i < 10; i++)
        EXPECT_TRUE(fail_once(source));
    EXPECT_TRUE(vn_source_guard_datagram_allowed(sa(source)));
    bool admitted = false;
    std::vector<vn_source_guard_entry *> slots;
    for (int i = 0; i < 10; i++) {
        slots.push_back(admit_silent(sa(source), &admitted));
        EXPECT_TRUE(admitted);
    }
    for (auto *s : slots)
        vn_source_guard_release(s);
}

TEST_F(SourceGuard, IdleSourcesAreForgottenWhenTheTableGrows)
{
    // Connections that authenticated leave nothing to remember once their
    // trust ends: when the table is large, such sources are swept instead of
    // piling up.
    vn_source_guard_configure({0.001, 3, 2, 0});
    char text[32];
    for (int i = 0; i < 5000; i++) {
        snprintf(text, sizeof text, "10.%d.%d.1", i / 256, i % 256);
        (void)admit_and_authenticate(addr(text));
    }
    EXPECT_LE(vn_source_guard_size(), 4096u + 64u);
}

} // namespace
