// AVS wrapping: a 4-byte header (row, factor, length) and the datagram XORed
// with a row of a table shared with the server and with the factor byte.
#pragma once

#include <cstdint>

// Configuration key naming the 4096-byte table file (under the platform root);
// AVS_TABLE_DEFAULT_PATH when not set.
inline constexpr const char *AVS_TABLE_SETTING = "AVS_CRYPT_TABLE";
inline constexpr const char *AVS_TABLE_DEFAULT_PATH = "/etc/vorda/avs_table";
inline constexpr int AVS_TABLE_SIZE = 4096;
inline constexpr int AVS_ROW_SIZE = 16;
inline constexpr int AVS_HEADER_SIZE = 4;

// (Re)loads the table named by the setting: 0, or -1 after one log line, and
// the wrapping stays off until a later successful call. The wrappings call it
// once on first use.
int avs_crypt_init(void);

// Wraps the malloc'd datagram at *buffer_ref in place of it: the new length
// (`length` + 4), or 0 with the datagram unchanged (empty datagram, no table,
// no memory).
int avs_encrypt(char **buffer_ref, int length);

// Unwraps in place: 1 when the length check holds (the buffer then holds the
// text, `length` - 4 bytes, and zeros behind it), 0 with the buffer unchanged.
int avs_decrypt(char *buffer, int length);

// Writes row and factor into out[0..1] and scrambles bytes 2..length-1 of
// `in` into `out`. 0, or -1 without the table.
int TKPT_Secret(const uint8_t *in, int length, uint8_t row, uint8_t factor, uint8_t *out);

// Unscrambles `in` into `out` with the row and factor it carries. 1 when the
// length field then equals `length`; 0 otherwise, at once for 4 bytes or less.
int TKPT_DeSecret(const uint8_t *in, int length, uint8_t *out);

// 1 when a datagram of more than 4 bytes carries its own length; 0 otherwise.
int check_packet(const uint8_t *data, int length);
