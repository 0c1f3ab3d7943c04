// The client's DNS server: reading the question, the TTL a reply is cached
// for, and counting TTLs down for an answer from the cache.
#include "client/dns_server.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

// A reply for "Www.Example.com" A IN with two answers (TTL 300 and 60) and an
// OPT record (whose TTL field holds flags, never a time).
std::vector<uint8_t> reply()
{
    std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 1};
    for (const char *label : {"Www", "Example", "com"}) {
        m.push_back(static_cast<uint8_t>(std::string(label).size()));
        m.insert(m.end(), label, label + std::string(label).size());
    }
    m.insert(m.end(), {0, 0, 1, 0, 1});
    for (uint8_t ttl : {uint8_t{44}, uint8_t{60}}) // 300 = 0x012c, then 60
        m.insert(m.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, static_cast<uint8_t>(ttl == 44 ? 1 : 0), ttl, 0, 4,
                           192, 0, 2, 1});
    m.insert(m.end(), {0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0});
    return m;
}

uint32_t ttl_at(const std::vector<uint8_t> &m, size_t record)
{
    size_t at = 12 + 17 + 4 + record * 16 + 6;
    return static_cast<uint32_t>(m[at] << 24 | m[at + 1] << 16 | m[at + 2] << 8 | m[at + 3]);
}

TEST(ClientDnsServer, QuestionOfAQuery)
{
    std::vector<uint8_t> q = reply();
    q[2] = 0x01; // a query asking for recursion
    std::string name;
    uint16_t type = 0, klass = 0;
    ASSERT_TRUE(vn_dns_question(q.data(), q.size(), &name, &type, &klass));
    EXPECT_EQ(name, "www.example.com");
    EXPECT_EQ(type, 1);
    EXPECT_EQ(klass, 1);
    // A reply, another opcode, two questions or a cut name are no query to serve.
    for (auto damage :
         {+[](std::vector<uint8_t> &m) { m[2] = 0x81; }, +[](std::vector<uint8_t> &m) { m[2] = 0x29; },
          +[](std::vector<uint8_t> &m) { m[5] = 2; }, +[](std::vector<uint8_t> &m) { m.resize(20); }}) {
        std::vector<uint8_t> bad = q;
        damage(bad);
        EXPECT_FALSE(vn_dns_question(bad.data(), bad.size(), &name, &type, &klass));
    }
}

TEST(ClientDnsServer, CachedForTheShortestAnswerTtl)
{
    std::vector<uint8_t> m = reply();
    EXPECT_EQ(vn_dns_cache_ttl(m.data(), m.size()), 60);
    struct Case {
        const char *what;
        size_t at;
        uint8_t value;
    };
    const Case not_cached[] = {
        {"truncated", 2, 0x83}, {"NXDOMAIN", 3, 0x83}, {"SERVFAIL", 3, 0x82},
        {"no answers", 7, 0},   {"a query", 2, 0x01},
    };
    for (const Case &c : not_cached) {
        std::vector<uint8_t> bad = m;
        bad[c.at] = c.value;
        EXPECT_EQ(vn_dns_cache_ttl(bad.data(), bad.size()), -1) << c.what;
    }
    std::vector<uint8_t> cut(m.begin(), m.end() - 14);
    EXPECT_EQ(vn_dns_cache_ttl(cut.data(), cut.size()), -1);
}

TEST(ClientDnsServer, AgeCountsTtlsDownToZeroAndLeavesOptAlone)
{
    std::vector<uint8_t> m = reply();
    ASSERT_TRUE(vn_dns_age(m.data(), m.size(), 100));
    EXPECT_EQ(ttl_at(m, 0), 200u);
    EXPECT_EQ(ttl_at(m, 1), 0u);
    EXPECT_EQ(m[m.size() - 4], 0x80); // the OPT record's DO flag
    EXPECT_EQ(vn_dns_cache_ttl(m.data(), m.size()), 0);
    std::vector<uint8_t> cut(m.begin(), m.end() - 3);
    EXPECT_FALSE(vn_dns_age(cut.data(), cut.size(), 1));
}

} // namespace
