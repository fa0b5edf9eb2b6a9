// Client of the phonebook database server: one unix stream connection per
// request, a one-line request, and an acknowledgement byte or a data answer
// that ends when the server closes.
#pragma once

#include <cstddef>

enum {
    YABO_REQUEST_MAX = 512, // the request buffer; a request must leave room for its NUL
    YABO_ANSWER_MAX = 512,
    YABO_ANSWER_WAIT_MS = 2000, // each part of an answer comes within this, or the request fails
};

inline constexpr const char *YABO_SOCKET_PATH = "/tmp/yabo.str";

extern int yabo_enable;

// Acknowledged requests: 0, or -1.
int yabo_create(const char *table, const char *definition);
int yabo_add(const char *table, const void *data, std::size_t length);
int yabo_delete(const char *table, int record);
int yabo_update(const char *table, int record, const void *data, std::size_t length);
// Numeric requests: the number, or -1.
int yabo_search(const char *table, const char *field, const char *value);
int yabo_getRecordNo(const char *table);
int yabo_getRecordNoByIndex(const char *table, const char *field, int index);
// Data requests: 0 or -1; length in: buffer size, out: bytes received.
int yabo_getRecordByIndex(const char *table, const char *field, int index, void *buffer,
                          std::size_t *length);
int yabo_getRecord(const char *table, int record, void *buffer, std::size_t *length);

int yabo_connect(const char *path);
int receive_ack(int sock);
int receive_data(int sock, void *buffer, std::size_t *length);

// Record number `index` (ordered by number) of phonebook `book`: its name and
// number, each cut to its buffer and terminated; a null destination is skipped.
int phonebook_get_record_by_index(int book, int index, char *name, std::size_t name_size,
                                  char *number, std::size_t number_size);
// The name and number fields of a record answer of `got` bytes, as
// phonebook_get_record_by_index copies them.
void phonebook_parse_record(const unsigned char *answer, std::size_t got, char *name,
                            std::size_t name_size, char *number, std::size_t number_size);
// 0 when "YABO_ENABLE" is "1", else -1; sets yabo_enable.
int yabo_is_enable(void);
