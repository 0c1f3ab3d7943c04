// Shared set-up of the fuzz targets: every input runs from the same starting
// point, so a crash found once reproduces from its file alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The key every target's encrypted input is made with (and make_seeds uses).
inline constexpr const char *VN_FUZZ_PSK = "fuzz-key";

// Once per process, from libFuzzer's initialisation hook (defined with it, so
// every target gets it): replaces the system randomness with a seeded
// generator, initialises the crypto library and enables every log level
// (libFuzzer's -close_fd_mask=2 keeps the lines off the terminal).
void vn_fuzz_init();

// Once per input: restarts every random sequence from the same seed.
void vn_fuzz_reset();

// Splits `data` into the pieces a peer's reads would deliver. The selector
// byte 0 keeps it whole; any other value is the size of every piece but the
// last. Returns the piece lengths.
std::vector<size_t> vn_fuzz_pieces(uint8_t selector, size_t length);

struct vn_obfs;
// Feeds `data` to the decoder of `obfs` in the pieces `selector` picks, as a
// connection's reads would arrive, until the decoder refuses the bytes;
// checks the decoder's output contract on every call and frees its output.
void vn_fuzz_decode(vn_obfs *obfs, uint8_t selector, const uint8_t *data, size_t size);

// One input of an obfuscation decoding target: byte 0 picks the read size,
// the rest is what the peer sends. The obfuscator is made by `make` after
// the randomness restarts, and freed. A client's first writes its hello,
// since its decoder checks the server's answer against it.
void vn_fuzz_obfs_input(vn_obfs *(*make)(), bool client, const uint8_t *data, size_t size);
