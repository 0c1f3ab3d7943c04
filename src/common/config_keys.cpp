// The readers every key kind shares.
#include "common/config_keys.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Reads numbers and choice words for the key tables, and joins the words for messages.
bool vn_key_read_number(const char *text, const vn_key_bounds &bounds, uint32_t *out)
{
    // strtoul would skip leading spaces and accept a sign, so the first character must be a digit.
    if (text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < bounds.low || v > bounds.high)
        return false;
    *out = static_cast<uint32_t>(v * bounds.scale);
    return true;
}

const vn_key_choice *vn_key_find_choice(std::span<const vn_key_choice> choices, const char *text)
{
    for (const vn_key_choice &c : choices)
        if (strcmp(c.word, text) == 0)
            return &c;
    return nullptr;
}

std::string vn_key_choice_words(std::span<const vn_key_choice> choices)
{
    std::string words;
    // Three words give "a, b or c": the last takes " or ", the first nothing.
    for (size_t i = 0; i < choices.size(); i++)
        words += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + std::string(choices[i].word);
    return words;
}
