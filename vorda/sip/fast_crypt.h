// The "fast" datagram cipher: XTEA with 8 cycles over 8-byte blocks, no chaining.
#pragma once

#include <cstdint>

// Configuration key of the cipher key: 32 hexadecimal digits, the 16 key
// bytes in storage order. Without it the built-in key applies; the servers
// this phone talks to expect that one unless told otherwise.
inline constexpr const char *FAST_CRYPT_KEY_SETTING = "FAST_CRYPT_KEY";
inline constexpr int FAST_CRYPT_KEY_SIZE = 16;
inline constexpr int FAST_CRYPT_BLOCK = 8;
inline constexpr unsigned FAST_CRYPT_ROUNDS = 8;
// The `kind` of set_crypto_key that names this cipher's key.
inline constexpr int CRYPTO_KEY_FAST = 4;

// Enciphers `length` bytes from `data` into `out` (which may be `data`).
// 0, or -1 with nothing touched when `length` is not a multiple of 8.
int fast_encrypt(const void *data, int length, void *out);
int fast_decrypt(const void *data, int length, void *out);

// One 8-byte block: halves read and written big-endian, `rounds` cycles.
void encipher_new(const uint8_t in[8], uint8_t out[8], const uint32_t key[4], unsigned rounds);
void decipher_new(const uint8_t in[8], uint8_t out[8], const uint32_t key[4], unsigned rounds);

// Replaces the cipher key by the 16 bytes at `key` when `kind` is
// CRYPTO_KEY_FAST; any other kind does nothing.
void set_crypto_key(const void *key, int kind);

// (Re)reads the key from the configuration store. 0; -1 when the setting is
// there but not 32 hexadecimal digits (logged; the built-in key is used).
// The ciphers call it on first use when nothing set the key before.
int fast_crypt_load_key(void);
