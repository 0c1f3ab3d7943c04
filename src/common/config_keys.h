// What a key of a configuration file is, as both programs' key tables
// describe their keys: its kind, the bounds and unit of a number, the words
// of a choice, and the flags that say how start-up, --check and a reload
// treat it. The tables themselves (app/config.h, client/client_config.h) add
// where each key's value goes in their own record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

enum vn_key_kind : uint8_t {
    VN_KEY_TEXT = 0,    // kept as written
    VN_KEY_NUMBER = 1,  // a whole number within bounds, in a unit (vn_key_bounds)
    VN_KEY_BOOLEAN = 2, // true or false
    VN_KEY_ENUM = 3,    // one of a few words (vn_key_choice)
    VN_KEY_CUSTOM = 4,  // a form of its own (an address, a list, a URI), read by the key's own function
};

// Flags of a key, or-ed together.
enum vn_key_flag : uint8_t {
    VN_KEY_REQUIRED = 1, // the program does not start without it
    VN_KEY_RESTART = 2,  // only a restart changes it: a reload names it and keeps the running value
    VN_KEY_LENIENT = 4,  // start-up takes values --check refuses (its strict part is --check's alone)
    VN_KEY_SECRET = 8,   // its value is a key or password: never echoed
};

// The range of a number key and its unit. The stored value is the written
// one times `scale` (seconds written, milliseconds stored: 1000).
struct vn_key_bounds {
    unsigned long low, high; // as written, both included
    unsigned long scale;     // 1 when stored as written
    const char *unit;        // as refusals name it ("seconds"); null for a plain count
};

// One word of a choice key and the value it stores.
struct vn_key_choice {
    const char *word;
    uint8_t value;
};

// A number as every number key takes it: decimal digits only (leading zeros
// included), within the bounds. Returns true and sets *out to the value times
// the scale, or false (nothing set).
[[nodiscard]] bool vn_key_read_number(const char *text, const vn_key_bounds &bounds, uint32_t *out);

// The choice written exactly as `text`, or null.
[[nodiscard]] const vn_key_choice *vn_key_find_choice(std::span<const vn_key_choice> choices,
                                                      const char *text);

// The words of a choice key as refusals list them: "open or closed",
// "order, fastest or random".
[[nodiscard]] std::string vn_key_choice_words(std::span<const vn_key_choice> choices);
