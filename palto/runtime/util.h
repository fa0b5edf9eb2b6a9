// Small text and buffer utilities shared by the user interface and the runtime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace palto {
// A new string of at most n characters and a NUL; nullptr when memory is
// short. Kept apart from the C library's function of the same name.
char *strndup(const char *text, std::size_t n);
} // namespace palto

// At most `count` characters (a negative count: to the end); 0 for none.
std::uint32_t r5_hash(const char *text, int count);
// Internet checksum, to be stored in the byte order of the summed data.
std::uint16_t in_chksum(const void *data, std::size_t length);

// Strings of 16-bit units ended by a zero unit.
std::size_t strlen16bit(const std::uint16_t *s);
std::uint16_t *strcpy16bit(std::uint16_t *destination, const std::uint16_t *s);
int strcmp16bit(const std::uint16_t *a, const std::uint16_t *b);
std::uint16_t *strdup16bit(const std::uint16_t *s);
// Widens each byte; the number of characters.
int strto16bit(std::uint16_t *destination, const char *text);

// Counted strings, quickly: lengths first, then the first, last and middle characters.
int qnstrcmp(const char *a, int a_length, const char *b, int b_length);

// Splits "number,name" (")" dropped) into the two parts, each cut to its
// buffer; "UNKNOWN" and "GUEST" stand in for an empty part.
void get_callinfo(const char *text, char *first, std::size_t first_size, char *second,
                  std::size_t second_size);

// One line of a text file without its newline into *line, kept by its length
// since a NUL byte may sit inside; false at the end of the file. A line over
// `max` characters is cut and its rest is no line of its own.
bool read_file_line(FILE *f, std::string *line, std::size_t max);
