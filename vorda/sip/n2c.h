// N2C wrapping: a 4-byte frame header and each byte replaced through a
// substitution of the 256 byte values shared with the server.
#pragma once

#include <cstdint>
#include <vector>

// Configuration key naming the substitution file (under the platform root):
// 256 bytes, byte j being the value that j becomes; N2C_TABLE_DEFAULT_PATH
// when not set.
inline constexpr const char *N2C_TABLE_SETTING = "N2C_CRYPT_TABLE";
inline constexpr const char *N2C_TABLE_DEFAULT_PATH = "/etc/vorda/n2c_table";
inline constexpr int N2C_MAP_SIZE = 256;
inline constexpr int N2C_HEADER_SIZE = 4;

// Map modes: 1 the shared substitution (the one the wrapping uses), 2 a fixed
// self-inverse one, 3 a random one.
enum { N2C_MAP_SHARED = 1, N2C_MAP_SELF_INVERSE = 2, N2C_MAP_RANDOM = 3 };

extern uint8_t EncodeMapTable[N2C_MAP_SIZE];
extern uint8_t DecodeMapTable[N2C_MAP_SIZE];
// 0 until the tables are built, then 256; they never change afterwards.
extern int MapSize;

struct n2c_crypt {
    uint8_t version;
    uint8_t reserved;
    std::vector<uint8_t> out;
};

// Frames the malloc'd datagram at *buffer_ref in place of it (frame, then a
// NUL): the frame length, or -1 with the datagram unchanged.
int n2c_encrypt(char **buffer_ref, int length);

// Unframes *buffer_ref in place: the text length, or -1 with it unchanged.
int n2c_decrypt(char **buffer_ref, int length);

// Frames the text at *buffer_ref into the record's buffer and points
// *buffer_ref at the frame (valid until the next call): `length` + 4, or -1.
int n2c_map_encrypt(n2c_crypt *record, char **buffer_ref, int length);

// Checks and unframes *buffer_ref in place: the text length, or -1 (logged)
// with the buffer unchanged. The 4 bytes behind the text keep what they held.
int n2c_map_decrypt(n2c_crypt *record, char **buffer_ref, int length);

// A new record with the tables built in the shared mode; nullptr without
// memory or without the shared substitution.
n2c_crypt *create_n2c_crypt(void);

// Builds the tables in `mode` unless they are built already (0 at once).
// 0, or -1 (logged) for an unknown mode or a missing or bad substitution file,
// the tables then staying unbuilt.
int init_security_map(int mode);

// The bytes as "%x " each and a line end, on standard output.
void dump(const uint8_t *data, int length);
