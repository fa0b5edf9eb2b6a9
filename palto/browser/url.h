// Query-string helpers of the browser: "name=value" pairs joined by "&", after a path and "?" or
// alone.
#pragma once

#include <cstddef>

// Decodes "+" and "%XX" of `source` into `destination`, which must hold the source. 0, or -1.
int url_decode(const char *source, char *destination);

// Copies the value of `name` into `value` (`size` bytes, cut to fit): 0 found,
// -1 not found or no name. A pair answers every name it begins ("a" answers
// "ab"), and a pair with an empty value or without "=" ends the search: pages
// rely on both.
int url_get_param(const char *query, const char *name, char *value, std::size_t size);

// Sets `name` to `value` in `url` (a text of `size` bytes): 0, or -1 after a
// log line when the result would not fit (the text is then unchanged). Adding
// and removing match the whole name, so "a" and "ab" are two variables.
int url_add_param(char *url, std::size_t size, const char *name, const char *value);

// Removes the pair of `name` with one "&" beside it, its value copied into
// `value` when that is not null (`size` bytes, cut to fit). 0, also when
// there is no such pair; -1 without a text or name.
int url_del_param(char *query, const char *name, char *value, std::size_t size);

// 0 when the last `n` characters of `text` equal the first `n` of `suffix`,
// 1 when they differ, -1 when either is null.
int strrncmp(const char *text, const char *suffix, int n);
