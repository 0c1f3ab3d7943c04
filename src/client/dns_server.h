// The client's DNS server (`dns-listen = ADDR:PORT`, UDP and TCP): queries
// for names the routing rules send direct are asked of the client's own
// resolvers (`dns`, or the system's); every other query travels through a
// tunnel's UDP relay to `dns-upstream`, so that nothing but the tunnel
// leaves the machine for it. Names the rules block are answered NXDOMAIN.
// Answers are cached for their shortest TTL (at most an hour), per worker,
// and served with their TTLs counted down.
//
// Ownership: each worker's listeners, its upstream flow, its table of
// queries in flight and its cache live on its loop for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

// Listens on `addr` for UDP and TCP. Returns 0, or -1 after an ERR line.
[[nodiscard]] int vn_dns_server_listen(const sockaddr *addr, const sockaddr *upstream);

// The question of a DNS message: `name` lower-case without the final dot
// ("" for the root), the type and class. Returns false for a message that
// is no query with exactly one question.
[[nodiscard]] bool vn_dns_question(const uint8_t *msg, size_t len, std::string *name, uint16_t *type,
                                   uint16_t *klass);

// The shortest TTL of the answer records of a reply to cache (seconds), or
// -1 when the reply is not worth caching (not NOERROR, truncated, without
// answers or malformed).
[[nodiscard]] int64_t vn_dns_cache_ttl(const uint8_t *msg, size_t len);

// Takes `elapsed` seconds off every record's TTL (none below 0), leaving the
// OPT record alone. Returns false for a malformed message.
[[nodiscard]] bool vn_dns_age(uint8_t *msg, size_t len, uint32_t elapsed);
