// The phonebook file (fixed 256-byte records, little-endian numbers) and the
// look-ups of names and numbers in it or in the phonebook server.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char *PHONEBOOK_PATH = "/var/lib/nuv/phonebook.db"; // under phone_path()
inline constexpr const char *PHONEBOOK_MAGIC = "PHNBOOK";

enum {
    PHONEBOOK_ENTRIES_MAX = 200,
    PHONEBOOK_RECORD_LEN = 256,
    PHONEBOOK_FIELD_LEN = 32,
    PHONEBOOK_FIELD5_LEN = 120,
    PHONEBOOK_NAME_BUF = 64,
};

struct phonebook_header {
    char magic[8];
    uint16_t used_count;
    uint16_t first_used;
    uint16_t first_free;
};

struct phonebook_entry {
    uint8_t used;
    uint16_t no;
    uint16_t next;
    char name[PHONEBOOK_FIELD_LEN];
    char number[PHONEBOOK_FIELD_LEN];
    char field3[PHONEBOOK_FIELD_LEN];
    char field4[PHONEBOOK_FIELD_LEN];
    char field5[PHONEBOOK_FIELD5_LEN];
};

// Record images and the fields they hold.
void phonebook_header_decode(const unsigned char *record, phonebook_header *h);
void phonebook_header_encode(const phonebook_header *h, unsigned char *record);
void phonebook_entry_decode(const unsigned char *record, phonebook_entry *e);
void phonebook_entry_encode(const phonebook_entry *e, unsigned char *record);

// A match for enum_phonebook: 0 on a match, -1 otherwise.
using phonebook_match_fn = int (*)(const unsigned char *entry, const void *key);

// 0 or -1: creates the file with `count` free entries or keeps it.
int init_phonebook(const char *path, int count);
// Record n (0-200) into a 256-byte buffer: 0, or -1 (also for a short read).
int get_item(const char *path, unsigned char *buffer, int n);
// The first used entry that matches `key` into the buffer: 0, or -1.
int enum_phonebook(const char *path, unsigned char *buffer, phonebook_match_fn match,
                   const void *key);
// The n-th used entry (from 1) into the buffer: 0, or -1.
int find_by_index(const char *path, unsigned char *buffer, int n);
int find_by_number(const unsigned char *entry, const void *number);
int find_by_name(const unsigned char *entry, const void *name);
int find_by_no(const unsigned char *entry, const void *no); // key: uint16_t
int find_prev(const unsigned char *entry, const void *no);  // key: uint16_t

// 0 or -1. Nothing in the phone calls them; the file's other user does.
int add_item(const char *path, const char *number, const char *name, const char *third,
             const char *fourth, const char *fifth);
int edit_item(const char *path, int n, const char *number, const char *name, const char *third,
              const char *fourth, const char *fifth);
int delete_by_no(const char *path, int n);

// The number of the n-th used entry of the phone's file into `number`
// (`size` bytes, always terminated): 0, or -1 (logged).
int get_number_by_index(int n, char *number, size_t size);
// The name (static text) of `number` in the phone's file, or none.
const char *get_name_by_num(const char *number);
// By the file or, with the phonebook server on, by the server's book 0.
const char *phonebook_get_name_by_num(const char *number);
// The name (static text) of `number` in the line's phonebook on the server, or none.
const char *phoneb_get_name_by_num(int line, const char *number);
// 1 when "GLOBAL_PB" is "1".
int global_pb(void);
