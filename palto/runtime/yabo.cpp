// Phonebook database requests. The protocol has no escaping, so a word that
// holds a blank or a control character is refused before anything is sent.
#include "palto/runtime/yabo.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/sock_util.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstdarg>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Turns a phonebook operation into one line of text, sends it over a fresh unix stream connection
// and maps the answer to a return value. The request functions check their words, let
// build_request lay out the line and hand it to run_request, where the answer_kind picks how the
// reply is read. A connection serves a single request, so these calls share no socket and need no
// order among themselves. phonebook_get_record_by_index adds a layer on top: it forms the table
// name, fetches the record and has phonebook_parse_record split it. yabo_enable mirrors the
// setting as yabo_is_enable last read it; the requests do not consult it.
int yabo_enable = 0;

namespace {

// The shape of the reply a request expects: a single status byte, decimal text up to the server's
// close, or raw bytes for the caller's buffer.
enum answer_kind { ANSWER_ACK, ANSWER_NUMBER, ANSWER_DATA };

// A request word: not empty, no blank, no control character.
bool plain_word(const char *w)
{
    if (w == nullptr || *w == '\0')
        return false;
    // Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, compare above the blank; as
    // negative chars they would be refused.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(w); *p; ++p)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

bool plain_words(std::initializer_list<const char *> words)
{
    for (const char *w : words)
        if (!plain_word(w))
            return false;
    return true;
}

// The request text: header, data, newline; false when it would not fit.
bool build_request(std::string *out, const void *data, std::size_t length, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The data is appended by its length and not as a string, so NUL bytes inside it are sent too.
// *out is written after the size check, so a refusal leaves it as it was.
bool build_request(std::string *out, const void *data, std::size_t length, const char *format, ...)
{
    char header[YABO_REQUEST_MAX];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(header, sizeof header, format, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, so this one test also catches a header that was cut.
    // With the limit of 512, a header of 10 and data of 500 make 511 with the newline and pass;
    // one more byte is refused.
    if (n < 0 || static_cast<std::size_t>(n) + length + 1 >= YABO_REQUEST_MAX)
        return false;
    out->assign(header, static_cast<std::size_t>(n));
    if (length > 0)
        out->append(static_cast<const char *>(data), length);
    out->push_back('\n');
    return true;
}

// Leading digits count and the rest is ignored, so "12\n" gives 12. Text without digits, an
// overflow or a value below -1 gives -1, the same as an honest "-1" from the server.
int parse_number(const char *text)
{
    char *end = nullptr;
    // strtol reports an overflow through errno and leaves it alone on success, so an old value
    // would look like a failure.
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || errno != 0 || v < -1 || v > 0x7fffffff)
        return -1;
    return static_cast<int>(v);
}

// Connects, sends the request in one piece, reads the answer and closes.
int run_request(const std::string &request, answer_kind kind, void *buffer, std::size_t *length)
{
    // The temporary path string lives until the call returns, which is as long as its pointer is
    // used here.
    int sock = yabo_connect(phone_path(YABO_SOCKET_PATH).c_str());
    if (sock < 0) {
        LOGFAIL();
        return -1;
    }
    // Stays -1 unless one of the answer branches below sets it, so a failed or partial send ends
    // as a failure without waiting for a reply.
    int rc = -1;
    // Without MSG_NOSIGNAL, a server that has already closed its end would raise SIGPIPE, which by
    // default ends the whole process.
    ssize_t sent = ::send(sock, request.data(), request.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(request.size())) {
        LOGSYSERR();
    } else if (kind == ANSWER_ACK) {
        rc = receive_ack(sock);
    } else if (kind == ANSWER_NUMBER) {
        char answer[YABO_ANSWER_MAX] = {};
        // One byte less than the zeroed array, so the text stays terminated for parse_number and
        // strcmp.
        std::size_t got = sizeof answer - 1;
        if (receive_data(sock, answer, &got) == 0) {
            rc = parse_number(answer);
            // "-1" is a proper answer and goes unlogged; other text that ends up as -1 is
            // reported.
            if (rc < 0 && std::strcmp(answer, "-1") != 0)
                DLOG("not a number: \"%.32s\"", answer);
        }
    } else {
        rc = receive_data(sock, buffer, length);
    }
    // For a numeric request -1 may be the server's own answer, so it is not logged as a failure
    // here.
    if (rc < 0 && kind != ANSWER_NUMBER)
        LOGFAIL();
    ::close(sock);
    return rc;
}

// Shared exit for requests that are turned down before a connection is made. The table may be
// null, since plain_word refuses null as well.
int refused(const char *table)
{
    DLOG("request for \"%.32s\" refused", table ? table : "");
    return -1;
}

// Book 0 has no number in its table name: 0 gives "phonebook", 2 gives "phonebook2".
std::string phonebook_table(int book)
{
    return book == 0 ? std::string("phonebook") : "phonebook" + std::to_string(book);
}

// One field of a record answer: 16-bit length, low byte first, then the bytes.
// Copies what was received of it, cut to the destination, and moves on.
bool take_field(const unsigned char *&p, std::size_t &remaining, char *dest, std::size_t size)
{
    // Without a whole length prefix the destination is left untouched, so the caller must have
    // given it a value beforehand.
    if (remaining < 2)
        return false;
    // Bytes 05 01 make 5 + 256 = 261.
    std::size_t len = p[0] | (static_cast<std::size_t>(p[1]) << 8);
    std::size_t have = remaining - 2;
    std::size_t copy = len < have ? len : have;
    if (dest != nullptr && size > 0) {
        // One byte is kept for the NUL: a field of 40 bytes in a buffer of 32 gives 31 characters,
        // and a buffer of 1 gives an empty string.
        std::size_t n = copy < size - 1 ? copy : size - 1;
        std::memcpy(dest, p + 2, n);
        dest[n] = '\0';
    }
    // The field claims more than arrived. The part that came is already copied; clearing
    // `remaining` and returning false keeps the caller from reading a next field out of nothing.
    if (len > have) {
        DLOG("field of %zu bytes, %zu received", len, have);
        remaining = 0;
        return false;
    }
    // Moves by the field's full length and not by what was copied, so a name cut to its buffer
    // does not shift the number behind it. len is at most `have` here, so the subtraction cannot
    // wrap.
    p += len + 2;
    remaining -= len + 2;
    return true;
}

// A server that stops answering must not hold the phone's loop for ever.
bool answer_ready(int sock)
{
    if (wait_socket(sock, POLLIN, YABO_ANSWER_WAIT_MS) > 0)
        return true;
    DLOG("no answer from the phonebook server within %d ms", YABO_ANSWER_WAIT_MS);
    return false;
}

} // namespace

int yabo_connect(const char *path)
{
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the phone starts meanwhile.
    int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        LOGSYSERR();
        return -1;
    }
    // On failure the socket is closed here; on success the caller owns the descriptor and must
    // close it.
    if (unix_connect(sock, path) < 0) {
        ::close(sock);
        return -1;
    }
    return sock;
}

// Success is the single byte '0'. Another byte, a close without an answer, an error or a timeout
// gives -1.
int receive_ack(int sock)
{
    char c;
    for (;;) {
        if (!answer_ready(sock))
            return -1;
        ssize_t n = ::recv(sock, &c, 1, 0);
        if (n == 1)
            break;
        // Goes back to waiting, with the full time limit starting again.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        LOGSYSERR();
        return -1;
    }
    if (c != '0') {
        LOGFAIL();
        return -1;
    }
    return 0;
}

// Reads until the server closes or the buffer is full; both count as success, so an answer that
// fills the buffer exactly cannot be told from a longer one. On failure *length still tells how
// many bytes arrived.
int receive_data(int sock, void *buffer, std::size_t *length)
{
    auto *p = static_cast<char *>(buffer);
    std::size_t room = *length;
    std::size_t got = 0;
    while (got < room) {
        // The limit applies to each wait, not to the whole answer: one that comes in pieces may
        // take longer than 2000 ms in total.
        if (!answer_ready(sock)) {
            *length = got;
            return -1;
        }
        ssize_t n = ::recv(sock, p + got, room - got, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            *length = got;
            LOGSYSERR();
            return -1;
        }
        got += static_cast<std::size_t>(n);
    }
    *length = got;
    return 0;
}

// The definition has to be one word; with a blank in it the request is refused.
int yabo_create(const char *table, const char *definition)
{
    std::string req;
    if (!plain_words({table, definition}) ||
        !build_request(&req, nullptr, 0, "%s c %s", table, definition))
        return refused(table);
    return run_request(req, ANSWER_ACK, nullptr, nullptr);
}

int yabo_add(const char *table, const void *data, std::size_t length)
{
    std::string req;
    if (!plain_word(table) || !build_request(&req, data, length, "%s a ", table))
        return refused(table);
    return run_request(req, ANSWER_ACK, nullptr, nullptr);
}

int yabo_delete(const char *table, int record)
{
    std::string req;
    if (!plain_word(table) || !build_request(&req, nullptr, 0, "%s d %d", table, record))
        return refused(table);
    return run_request(req, ANSWER_ACK, nullptr, nullptr);
}

int yabo_update(const char *table, int record, const void *data, std::size_t length)
{
    std::string req;
    if (!plain_word(table) || !build_request(&req, data, length, "%s u %d ", table, record))
        return refused(table);
    return run_request(req, ANSWER_ACK, nullptr, nullptr);
}

int yabo_search(const char *table, const char *field, const char *value)
{
    std::string req;
    if (!plain_words({table, field, value}) ||
        !build_request(&req, nullptr, 0, "%s s %s %s", table, field, value))
        return refused(table);
    return run_request(req, ANSWER_NUMBER, nullptr, nullptr);
}

int yabo_getRecordNo(const char *table)
{
    std::string req;
    if (!plain_word(table) || !build_request(&req, nullptr, 0, "%s n ", table))
        return refused(table);
    return run_request(req, ANSWER_NUMBER, nullptr, nullptr);
}

int yabo_getRecordNoByIndex(const char *table, const char *field, int index)
{
    std::string req;
    if (!plain_words({table, field}) ||
        !build_request(&req, nullptr, 0, "%s c %s %d", table, field, index))
        return refused(table);
    return run_request(req, ANSWER_NUMBER, nullptr, nullptr);
}

// *length is updated once reading starts. After a refused request or a failed connection it still
// holds the buffer size, so look at the return value first.
int yabo_getRecordByIndex(const char *table, const char *field, int index, void *buffer,
                          std::size_t *length)
{
    std::string req;
    if (!plain_words({table, field}) ||
        !build_request(&req, nullptr, 0, "%s g %s %d", table, field, index))
        return refused(table);
    return run_request(req, ANSWER_DATA, buffer, length);
}

int yabo_getRecord(const char *table, int record, void *buffer, std::size_t *length)
{
    std::string req;
    if (!plain_word(table) || !build_request(&req, nullptr, 0, "%s r %d", table, record))
        return refused(table);
    return run_request(req, ANSWER_DATA, buffer, length);
}

int phonebook_get_record_by_index(int book, int index, char *name, std::size_t name_size,
                                  char *number, std::size_t number_size)
{
    // Both texts are emptied before the request, so they are valid empty strings on every failure
    // path below.
    if (name != nullptr && name_size > 0)
        name[0] = '\0';
    if (number != nullptr && number_size > 0)
        number[0] = '\0';
    unsigned char answer[YABO_ANSWER_MAX] = {};
    std::size_t got = sizeof answer;
    std::string table = phonebook_table(book);
    if (yabo_getRecordByIndex(table.c_str(), "number", index, answer, &got) != 0) {
        LOGFAIL();
        return -1;
    }
    // A server that closes without sending anything counts as a successful read of 0 bytes, which
    // here means there is no such record.
    if (got == 0) {
        DLOG("no record %d in %s", index, table.c_str());
        return -1;
    }
    phonebook_parse_record(answer, got, name, name_size, number, number_size);
    return 0;
}

void phonebook_parse_record(const unsigned char *answer, std::size_t got, char *name,
                            std::size_t name_size, char *number, std::size_t number_size)
{
    if (answer == nullptr || got == 0)
        return;
    // The answer's last byte is no part of the fields.
    std::size_t remaining = got - 1;
    const unsigned char *p = answer;
    // The number is read if the name was complete. An answer of 11 bytes leaves 10 for the fields:
    // 03 00 and three characters of name take 5, the same for the number takes the other 5.
    if (take_field(p, remaining, name, name_size))
        take_field(p, remaining, number, number_size);
}

// The return value runs opposite to the flag: enabled gives 0 and sets yabo_enable to 1.
int yabo_is_enable(void)
{
    const char *v = getsyscfg("YABO_ENABLE");
    yabo_enable = v != nullptr && std::strcmp(v, "1") == 0;
    return yabo_enable ? 0 : -1;
}
