// Handing a user their configuration, and adding a user: the command-line
// actions that print or write a key because the operator asked for it. They
// never log the key.
#pragma once

#include <string>

// What --client-config, --uri and --qr asked for.
struct vn_share_request {
    const char *user = nullptr;    // the [user NAME] to share; null: none asked
    const char *address = nullptr; // host the client dials; null: the listen address
    bool uri = false;              // one velnor:// line instead of a file
    bool qr = false;               // the URI as a QR code in the terminal
};

extern vn_share_request vn_share;

// The user to add with --add-user; null: none.
extern const char *vn_share_add_user_name;

// Prints the shared configuration of vn_share.user, read from the file at
// `path`, on standard output. Returns the exit status (0, or 1 after an ERR
// line saying what is wrong).
[[nodiscard]] int vn_share_client_config(const char *path);

// Appends a [user NAME] section with a new random key to the file at `path`,
// in place: its owner and permission stay as they are, and a symbolic link at
// `path` is refused. Prints where it went, never the key. Returns the exit
// status.
[[nodiscard]] int vn_share_add_user(const char *path, const char *name);

// `text` as a QR code drawn with half-block characters, two module rows per
// line, light modules in the terminal's text colour and a quiet zone of four
// modules. Empty when the text does not fit a QR code.
[[nodiscard]] std::string vn_share_qr_text(const std::string &text);
