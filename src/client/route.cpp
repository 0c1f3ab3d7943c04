// Routing rules: the `route` syntax, list files and the match of a destination.
#include "client/route.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <vector>

namespace
{

std::string_view trim(std::string_view s)
{
    size_t a = s.find_first_not_of(" \t\r\n");
    // Text of blanks only must end here, because substr throws when its start is npos.
    if (a == std::string_view::npos)
        return {};
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A domain item as stored: lower-case, without "*.", "." or a trailing dot.
// Empty when the text is no domain name.
std::string domain_suffix(std::string_view item)
{
    // Takes off one leading form and, below, one trailing dot, so "*.Example.org." is stored as
    // "example.org". A dot left in front, as in "..example.org", fails the empty-label test in the
    // loop.
    if (item.starts_with("*."))
        item.remove_prefix(2);
    else if (item.starts_with("."))
        item.remove_prefix(1);
    if (item.ends_with("."))
        item.remove_suffix(1);
    bool letter = false;
    std::string out;
    size_t label = 0;
    for (char c : item) {
        c = lower(c);
        if (c == '.') {
            if (label == 0)
                return {};
            label = 0;
        } else if ((c >= 'a' && c <= 'z') || c == '-' || c == '_' || (c >= '0' && c <= '9')) {
            letter = letter || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
            if (++label > 63)
                return {};
        } else {
            return {};
        }
        out += c;
    }
    // A label length of 0 here means an empty item or one that still ends in a dot, as
    // "example.org.." does.
    if (label == 0 || !letter || out.size() > 253)
        return {};
    return out;
}

struct first_problem {
    std::string reason;
};

// Problem callback for the address parser. It holds the reason back instead of reporting it, since
// the item may still prove to be a domain; parse_item uses it only when both readings fail.
void keep_first(void *ctx, const char *, const char *reason)
{
    auto *p = static_cast<first_problem *>(ctx);
    if (p->reason.empty())
        p->reason = reason;
}

struct parse_state {
    std::vector<vn_route_rule> *rules;
    vn_route_action action;
    vn_route_problem_fn on_problem;
    void *ctx;
    // Counted by refuse even when on_problem is null, so the return value of vn_route_parse does
    // not depend on a callback.
    size_t problems;
};

void refuse(parse_state &st, const std::string &what, const char *reason)
{
    st.problems++;
    if (st.on_problem != nullptr)
        st.on_problem(st.ctx, what.c_str(), reason);
}

// One trimmed, non-empty item that is not a list file.
void parse_item(parse_state &st, std::string_view item, const std::string &label)
{
    std::string text(item);
    // Value-initialized, so suffix starts out null, which is how vn_route_decide and
    // vn_route_write_pac recognise an address rule.
    vn_route_rule rule{};
    rule.action = st.action;
    first_problem why;
    // Commas separate items, so the address parser sees exactly this one.
    if (text.find(',') == std::string::npos &&
        vn_dest_list_parse(text.c_str(), &rule.blocks, keep_first, &why) == 0 && rule.blocks.count > 0) {
        // The plain copy in the vector now owns the blocks, so the local rule must not be cleared.
        st.rules->push_back(rule);
        return;
    }
    // The address reading has to come first: a set name such as "private" would also pass as a
    // domain of one label.
    std::string suffix = domain_suffix(item);
    if (suffix.empty()) {
        // The general text is used when the address parser gave no reason, for instance when it
        // was not run because a list-file line contains a comma.
        refuse(st, label,
               why.reason.empty() ? "not an address, a block, a named set, a domain or file:PATH"
                                  : why.reason.c_str());
        return;
    }
    rule.suffix = strdup(suffix.c_str());
    st.rules->push_back(rule);
}

void parse_file(parse_state &st, const std::string &path)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        // An unreadable file counts as one problem, and vn_route_parse goes on with the items
        // after it.
        refuse(st, "file:" + path, strerror(errno));
        return;
    }
    char line[1024];
    unsigned number = 0;
    while (fgets(line, sizeof line, f) != nullptr) {
        number++;
        std::string_view text(line);
        size_t hash = text.find('#');
        // The comment is cut before trimming, so a line holding only a comment becomes empty and
        // is skipped. Without a '#', hash is npos and the whole line is kept.
        text = trim(text.substr(0, hash));
        if (text.empty())
            continue;
        std::string label = path + ":" + std::to_string(number) + ": " + std::string(text);
        // Refusing nested files keeps the reading one level deep, so files that name each other
        // cannot loop.
        if (text.starts_with("file:"))
            refuse(st, label, "a list file cannot name another");
        else
            parse_item(st, text, label);
    }
    fclose(f);
}

bool parse_action(std::string_view word, vn_route_action *out)
{
    // Matching against vn_route_action_name keeps the accepted words and the printed ones the
    // same. The match is case-sensitive, and *out is left alone when nothing fits.
    for (vn_route_action a : {VN_ROUTE_TUNNEL, VN_ROUTE_DIRECT, VN_ROUTE_BLOCK})
        if (word == vn_route_action_name(a)) {
            *out = a;
            return true;
        }
    return false;
}

void free_rule(vn_route_rule &rule)
{
    vn_dest_list_clear(&rule.blocks);
    free(rule.suffix);
    rule.suffix = nullptr;
}

} // namespace

const char *vn_route_action_name(vn_route_action action)
{
    switch (action) {
    case VN_ROUTE_TUNNEL: return "tunnel";
    case VN_ROUTE_DIRECT: return "direct";
    case VN_ROUTE_BLOCK: return "block";
    }
    return "tunnel";
}

size_t vn_route_parse(const char *value, vn_route_table *table, vn_route_problem_fn on_problem, void *ctx)
{
    // New rules collect here and reach the table in one step at the end, so a failed allocation
    // leaves the table as it was.
    std::vector<vn_route_rule> rules;
    parse_state st{&rules, VN_ROUTE_TUNNEL, on_problem, ctx, 0};
    std::string_view rest = trim(value);
    size_t blank = rest.find_first_of(" \t");
    if (!parse_action(rest.substr(0, blank), &st.action)) {
        refuse(st, std::string(rest.substr(0, blank)), "the action is not direct, tunnel or block");
        return st.problems;
    }
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank);
    // Set for refused items too, so a value whose items all failed is not also reported as having
    // none. Empty items between commas are skipped silently.
    bool any = false;
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        if (!item.empty()) {
            any = true;
            if (item.starts_with("file:")) {
                std::string path(trim(item.substr(5)));
                if (path.empty())
                    refuse(st, std::string(item), "file: names no file");
                else
                    parse_file(st, path);
            } else {
                parse_item(st, item, std::string(item));
            }
        }
        if (comma == std::string_view::npos)
            break;
        rest = rest.substr(comma + 1);
    }
    if (!any)
        refuse(st, value, "the action is followed by no item");
    if (!rules.empty()) {
        size_t total = table->count + rules.size();
        // Kept in a separate pointer because a failed realloc leaves the old array valid and still
        // owned by the table; only the new rules are freed then.
        auto *grown = static_cast<vn_route_rule *>(realloc(table->rules, total * sizeof(vn_route_rule)));
        if (grown == nullptr) {
            for (vn_route_rule &r : rules)
                free_rule(r);
            refuse(st, value, "out of memory");
            return st.problems;
        }
        // The byte copy hands the blocks and suffixes over to the table. The vector frees just its
        // own storage, so free_rule must not run on its elements after this.
        memcpy(grown + table->count, rules.data(), rules.size() * sizeof(vn_route_rule));
        table->rules = grown;
        table->count = total;
    }
    return st.problems;
}

vn_route_table *vn_route_build(const char *const *values, size_t count, vn_route_problem_fn on_problem,
                               void *ctx, size_t *problems)
{
    auto *table = static_cast<vn_route_table *>(calloc(1, sizeof(vn_route_table)));
    size_t refused = 0;
    for (size_t i = 0; i < count; i++)
        refused += vn_route_parse(values[i], table, on_problem, ctx);
    refused += vn_route_parse(VN_ROUTE_BUILTIN, table, on_problem, ctx);
    *problems = refused;
    return table;
}

void vn_route_clear(vn_route_table *table)
{
    for (size_t i = 0; i < table->count; i++)
        free_rule(table->rules[i]);
    free(table->rules);
    table->rules = nullptr;
    table->count = 0;
}

void vn_route_free(vn_route_table *table)
{
    if (table == nullptr)
        return;
    vn_route_clear(table);
    free(table);
}

// Whether `name` (lower-case, no trailing dot) is `suffix` or lies under it.
static bool under(std::string_view name, std::string_view suffix)
{
    if (name.size() == suffix.size())
        return name == suffix;
    return name.size() > suffix.size() && name.ends_with(suffix) &&
           name[name.size() - suffix.size() - 1] == '.';
}

vn_route_action vn_route_decide(const vn_route_table *table, const char *host, uint16_t port)
{
    if (table == nullptr)
        return VN_ROUTE_TUNNEL;
    sockaddr_storage addr{};
    auto *in = reinterpret_cast<sockaddr_in *>(&addr);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&addr);
    // Decides which kind of rule can match below: a literal is tested against address rules alone,
    // a name against domain rules alone.
    bool literal = false;
    if (inet_pton(AF_INET, host, &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        literal = true;
    } else if (inet_pton(AF_INET6, host, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        literal = true;
    }
    std::string name;
    if (!literal) {
        for (const char *p = host; *p != '\0' && name.size() < 256; p++)
            name += lower(*p);
        if (name.ends_with("."))
            name.pop_back();
    }
    for (size_t i = 0; i < table->count; i++) {
        const vn_route_rule &r = table->rules[i];
        bool match = literal ? r.suffix == nullptr &&
                                   vn_dest_list_match(&r.blocks, reinterpret_cast<const sockaddr *>(&addr))
                             : r.suffix != nullptr && under(name, r.suffix);
        if (match)
            return r.action;
    }
    return VN_ROUTE_TUNNEL;
}

static std::atomic<const vn_route_table *> active_table{nullptr};

const vn_route_table *vn_route_active()
{
    return active_table.load(std::memory_order_acquire);
}

void vn_route_activate(const vn_route_table *table)
{
    // Release pairs with the acquire in vn_route_active: a worker that sees the new pointer also
    // sees the rules behind it. The table must therefore be complete before this call.
    active_table.store(table, std::memory_order_release);
}

// "a.b.c.d" of the first four bytes.
static std::string dotted(const uint8_t *b)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, b, text, sizeof text);
    return text;
}

void vn_route_write_pac(const vn_route_table *table, const char *proxy, std::string *out)
{
    std::string to_proxy = std::string("PROXY ") + proxy;
    *out +=
        "// Made by velnor-client from its routing rules.\n"
        "function FindProxyForURL(url, host) {\n"
        "    host = host.toLowerCase();\n"
        "    var v4 = /^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$/.test(host);\n"
        "    var m = "
        "/^[a-z0-9+.-]+:\\/\\/(?:[^@\\/]*@)?(?:\\[[^\\]]*\\]|[^:\\/]*)(?::([0-9]+))?/i.exec(url);\n"
        "    var port = m && m[1] ? parseInt(m[1], 10) : (url.substring(0, 6) == \"https:\" ? 443 : 80);\n";
    size_t count = table != nullptr ? table->count : 0;
    for (size_t i = 0; i < count; i++) {
        const vn_route_rule &r = table->rules[i];
        // Tunnel and block rules are written out too, although both name the proxy: the script
        // returns at its first match, so they must keep a later direct rule from deciding.
        std::string verdict = r.action == VN_ROUTE_DIRECT ? "DIRECT" : to_proxy;
        // The suffix needs no escaping inside the script's quotes, since domain_suffix lets
        // through just letters, digits, '-', '_' and dots.
        if (r.suffix != nullptr) {
            *out += "    if (host == \"" + std::string(r.suffix) + "\" || dnsDomainIs(host, \"." + r.suffix +
                    "\")) return \"" + verdict + "\";\n";
            continue;
        }
        for (size_t j = 0; j < r.blocks.count; j++) {
            const vn_dest_block &b = r.blocks.blocks[j];
            if (b.family != AF_INET)
                continue;
            // Builds the netmask bit by bit from the top: a prefix of 20 fills two bytes and sets
            // 0xF0 in the third, giving 255.255.240.0. The prefix must not exceed 32, the size of
            // mask in bits.
            uint8_t mask[4] = {};
            for (unsigned bit = 0; bit < b.prefix; bit++)
                mask[bit / 8] = static_cast<uint8_t>(mask[bit / 8] | (0x80 >> (bit % 8)));
            *out += "    if (v4 && isInNet(host, \"" + dotted(b.addr) + "\", \"" + dotted(mask) + "\")";
            // The full range 0 to 65535 needs no port test in the script.
            if (b.port_lo != 0 || b.port_hi != 65535)
                *out +=
                    " && port >= " + std::to_string(b.port_lo) + " && port <= " + std::to_string(b.port_hi);
            *out += ") return \"" + verdict + "\";\n";
        }
    }
    *out += "    return \"" + to_proxy + "\";\n}\n";
}
