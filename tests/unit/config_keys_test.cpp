// The key tables against the references a user reads: every key either
// program takes is in its man page (the one key reference) and in its example
// file, in the section it belongs to, and neither lists a key the program
// does not take.
#include "app/config.h"
#include "client/client_config.h"
#include "common/ini_strict.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace
{

std::string read_source(const std::string &relative)
{
    std::ifstream in(std::string(VELNOR_TEST_DATA) + "/../../" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The man page's key entries (".BI name " lines) per ".SH" part, and the
// names set in bold in each part (".B name", ".BR name ...").
struct ManPage {
    std::map<std::string, std::set<std::string>> entries; // part -> keys with an entry of their own
    std::map<std::string, std::set<std::string>> bold;    // part -> words in bold
};

ManPage read_man(const std::string &relative)
{
    ManPage page;
    std::istringstream in(read_source(relative));
    std::string line, part;
    const std::regex entry(R"(^\.BI ([a-z0-9-]+) ")");
    const std::regex bold(R"(^\.BR? ([a-z0-9-]+))");
    std::smatch m;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0)
            part = line.substr(4);
        else if (std::regex_search(line, m, entry))
            page.entries[part].insert(m[1]);
        else if (std::regex_search(line, m, bold))
            page.bold[part].insert(m[1]);
    }
    return page;
}

// The keys of an example file by section, commented-out lines included
// (";key = value" shows a key at its default). A section header counts also
// when commented out; "[server NAME]" sections are one section, "server NAME",
// and so are "[user NAME]" sections, "user NAME".
std::map<std::string, std::set<std::string>> read_example(const std::string &relative)
{
    std::map<std::string, std::set<std::string>> keys;
    std::istringstream in(read_source(relative));
    std::string line, section;
    const std::regex header(R"(^[;#]?\[([^\]]+)\]\s*$)");
    const std::regex key(R"(^[;#]?([a-z0-9-]+)\s*=)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, header))
            section = m[1].str().rfind("server ", 0) == 0 ? std::string("server NAME")
                      : m[1].str().rfind("user ", 0) == 0 ? std::string("user NAME")
                                                          : m[1].str();
        else if (std::regex_search(line, m, key))
            keys[section].insert(m[1]);
    }
    return keys;
}

TEST(ConfigKeys, EveryServerKeyIsInTheManPageAndTheExample)
{
    ManPage man = read_man("man/velnor-server.conf.5");
    auto example = read_example("examples/velnor-server.conf");
    ASSERT_FALSE(man.entries["KEYS"].empty()) << "man page not found or without key entries";
    ASSERT_FALSE(example[VN_SERVER_SECTION].empty()) << "example not found or without keys";

    // A user section's keys have their entries under USER SECTIONS.
    auto part = [](const char *section) {
        return std::string(section) == VN_SERVER_SECTION ? "KEYS" : "USER SECTIONS";
    };
    std::map<std::string, std::set<std::string>> names;
    for (const vn_server_key &key : vn_server_keys()) {
        names[key.section].insert(key.name);
        EXPECT_EQ(man.entries[part(key.section)].count(key.name), 1u)
            << key.name << " (" << key.section << ") has no entry in " << part(key.section)
            << " of man/velnor-server.conf.5";
        EXPECT_EQ(example[key.section].count(key.name), 1u)
            << key.name << " is not in [" << key.section << "] of examples/velnor-server.conf";
    }
    for (const char *section : {VN_SERVER_SECTION, VN_USER_SECTION_KEYS})
        for (const std::string &name : man.entries[part(section)])
            EXPECT_EQ(names[section].count(name), 1u)
                << "man/velnor-server.conf.5 describes an unknown key " << name << " in " << part(section);
    for (const auto &[section, keys] : example)
        for (const std::string &name : keys)
            EXPECT_EQ(names[section].count(name), 1u)
                << "examples/velnor-server.conf sets an unknown key " << name << " in [" << section << "]";
}

TEST(ConfigKeys, EveryClientKeyIsInTheManPageAndTheExample)
{
    ManPage man = read_man("man/velnor-client.conf.5");
    auto example = read_example("examples/velnor-client.conf");
    ASSERT_FALSE(man.entries["KEYS"].empty()) << "man page not found or without key entries";
    ASSERT_FALSE(example[VN_CLIENT_SECTION].empty()) << "example not found or without keys";

    std::map<std::string, std::set<std::string>> names;
    for (const vn_client_key &key : vn_client_keys()) {
        names[key.section].insert(key.name);
        bool own_section = std::string(key.section) == VN_CLIENT_SECTION;
        // A server section's keys are listed in bold under SERVER SECTIONS;
        // their meaning is that of the entries under KEYS.
        const auto &described = own_section ? man.entries["KEYS"] : man.bold["SERVER SECTIONS"];
        EXPECT_EQ(described.count(key.name), 1u)
            << key.name << " (" << key.section << ") is not described in man/velnor-client.conf.5";
        EXPECT_EQ(example[key.section].count(key.name), 1u)
            << key.name << " is not in [" << key.section << "] of examples/velnor-client.conf";
    }
    for (const std::string &name : man.entries["KEYS"])
        EXPECT_EQ(names[VN_CLIENT_SECTION].count(name), 1u)
            << "man/velnor-client.conf.5 describes an unknown key " << name;
    for (const auto &[section, keys] : example)
        for (const std::string &name : keys)
            EXPECT_EQ(names[section].count(name), 1u)
                << "examples/velnor-client.conf sets an unknown key " << name << " in [" << section << "]";
}

// Start-up and --check warn about a key copied from an example: every key the
// examples and the man pages show must be known as one.
TEST(ConfigKeys, EveryExampleKeyIsKnownAsOne)
{
    const std::regex psk(R"(^[;#]?psk\s*=\s*(\S+))");
    int found = 0;
    for (const char *file : {"examples/velnor-server.conf", "examples/velnor-client.conf",
                             "man/velnor-server.conf.5", "man/velnor-client.conf.5"}) {
        std::istringstream in(read_source(file));
        std::string line;
        std::smatch m;
        while (std::getline(in, line)) {
            if (!std::regex_search(line, m, psk))
                continue;
            std::string key = std::regex_replace(m[1].str(), std::regex(R"(\\-)"), "-"); // roff's "\-"
            EXPECT_TRUE(vn_key_is_example(key.c_str())) << key << " in " << file;
            found++;
        }
    }
    EXPECT_GE(found, 5);
    EXPECT_FALSE(vn_key_is_example("Zq8Lr2Xv9Tn4Wk7Ys"));
}

// The keys a reload puts into effect live are the ones the server's man page
// names under SIGHUP; every other key of the file needs a restart and has a
// comparison in the table, so a reload can say that it changed.
TEST(ConfigKeys, LiveKeysAreTheOnesTheManPageNamesUnderSighup)
{
    std::istringstream in(read_source("man/velnor-server.8"));
    std::string line;
    bool in_sighup = false, seen = false;
    std::set<std::string> named;
    while (std::getline(in, line)) {
        if (line == ".B SIGHUP") {
            in_sighup = seen = true;
            continue;
        }
        if (in_sighup && (line == ".TP" || line.rfind(".SH ", 0) == 0))
            in_sighup = false;
        if (!in_sighup || line.rfind(".B", 0) != 0)
            continue;
        std::istringstream words(line);
        std::string macro, word;
        words >> macro >> word;
        word.erase(std::remove(word.begin(), word.end(), '\\'), word.end());
        if (vn_server_key_find(word.c_str()) != nullptr)
            named.insert(word);
    }
    ASSERT_TRUE(seen) << "man/velnor-server.8 has no SIGHUP entry";
    for (const vn_server_key &key : vn_server_keys()) {
        if (std::string(key.section) != VN_SERVER_SECTION)
            continue;
        bool live = (key.flags & VN_KEY_RESTART) == 0;
        EXPECT_EQ(named.count(key.name) == 1, live)
            << key.name
            << (live ? " changes live but man/velnor-server.8 does not name it under SIGHUP"
                     : " needs a restart but man/velnor-server.8 names it under SIGHUP as live");
    }
}
// A reload puts a live key into effect through its entry's apply, and names a
// restart key by comparing it: an entry without them would be skipped in
// silence.
TEST(ConfigKeys, EveryLiveKeyAppliesAndEveryRestartKeyCompares)
{
    for (const vn_server_key &key : vn_server_keys()) {
        SCOPED_TRACE(std::string(key.section) + " " + key.name);
        if ((key.flags & VN_KEY_RESTART) == 0) {
            EXPECT_NE(key.apply, nullptr) << "a live key without apply";
        } else {
            EXPECT_EQ(key.apply, nullptr) << "a restart key with apply";
            EXPECT_TRUE(key.kind != VN_KEY_CUSTOM || key.differs != nullptr)
                << "a custom restart key without differs";
        }
        EXPECT_TRUE(key.kind == VN_KEY_CUSTOM || key.read != nullptr || key.field != 0 ||
                    std::string(key.section) == VN_USER_SECTION_KEYS)
            << "a typed key without its field";
    }
}

} // namespace
