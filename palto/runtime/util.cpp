// Text hash, checksum, 16-bit strings and the call-information splitter.
#include "palto/runtime/util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Supplies string and memory helpers that share no state. The two duplicating functions return
// malloc memory that the caller frees, or null when there is none. The 16-bit strings end with a
// zero unit and are measured in units, not bytes; the functions that fill a caller's 16-bit buffer
// take no size, so it must have room for the terminator too.
char *palto::strndup(const char *text, std::size_t n)
{
    std::size_t len = strnlen(text, n);
    auto *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    return copy;
}

std::uint32_t r5_hash(const char *text, int count)
{
    std::uint32_t h = 0;
    for (int i = 0; (count < 0 || i < count) && text[i] != '\0'; ++i) {
        // The signed type makes bytes from 128 up negative whatever the platform's char is, so
        // hashes agree everywhere. For "a", 97 * 16 + 6 = 1558, and times 11 gives 17138.
        auto c = static_cast<std::int8_t>(text[i]);
        std::int32_t spread = c * 16 + (c >> 4);
        h = (h + static_cast<std::uint32_t>(spread)) * 11u;
    }
    return h;
}

std::uint16_t in_chksum(const void *data, std::size_t length)
{
    const auto *p = static_cast<const unsigned char *>(data);
    std::uint32_t sum = 0;
    while (length > 1) {
        std::uint16_t word;
        // Words are summed in memory order, so the result is to be stored as it is, without a byte
        // swap.
        std::memcpy(&word, p, 2);
        sum += word;
        p += 2;
        length -= 2;
    }
    if (length == 1) {
        // The odd byte as if a zero byte followed it.
        unsigned char pair[2] = {*p, 0};
        std::uint16_t word;
        std::memcpy(&word, pair, 2);
        sum += word;
    }
    // Adds the carries back in, repeatedly because folding can carry again: 0x1ffff becomes
    // 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::size_t strlen16bit(const std::uint16_t *s)
{
    std::size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

std::uint16_t *strcpy16bit(std::uint16_t *destination, const std::uint16_t *s)
{
    std::memcpy(destination, s, (strlen16bit(s) + 1) * sizeof *s);
    return destination;
}

int strcmp16bit(const std::uint16_t *a, const std::uint16_t *b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    // Widened to int so the difference keeps its sign: 1 against 65535 gives -65534. A prefix
    // sorts before the longer string.
    return static_cast<int>(*a) - static_cast<int>(*b);
}

std::uint16_t *strdup16bit(const std::uint16_t *s)
{
    std::size_t bytes = (strlen16bit(s) + 1) * sizeof *s;
    auto *copy = static_cast<std::uint16_t *>(std::malloc(bytes));
    if (copy != nullptr)
        std::memcpy(copy, s, bytes);
    return copy;
}

int strto16bit(std::uint16_t *destination, const char *text)
{
    int n = 0;
    for (; text[n] != '\0'; ++n)
        destination[n] = static_cast<unsigned char>(text[n]);
    destination[n] = 0;
    return n;
}

// Tests equality cheaply: length, both ends and the middle come before the full comparison. Zero
// means equal; the sign of other results is no sort order. Two strings of length 0 give -1.
int qnstrcmp(const char *a, int a_length, const char *b, int b_length)
{
    if (a_length != b_length)
        return a_length - b_length;
    int n = a_length;
    if (n <= 0 || a[0] != b[0] || a[n - 1] != b[n - 1])
        return -1;
    if (n <= 2)
        return 0;
    if (a[n / 2] != b[n / 2])
        return -1;
    return std::memcmp(a + 1, b + 1, static_cast<std::size_t>(n - 2));
}

namespace {

// Terminates a part of `length` characters, or puts `fallback` when it is empty.
void finish_part(char *part, std::size_t size, std::size_t length, const char *fallback)
{
    // Callers keep length below size, so the terminator fits.
    if (size == 0)
        return;
    if (length > 0)
        part[length] = '\0';
    else
        std::snprintf(part, size, "%s", fallback);
}

} // namespace

void get_callinfo(const char *text, char *first, std::size_t first_size, char *second,
                  std::size_t second_size)
{
    std::size_t nf = 0, ns = 0;
    bool in_second = false;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == ')')
            continue;
        // A further comma restarts the second part: "a,b,c)" gives "a" and "c".
        if (*p == ',') {
            in_second = true;
            ns = 0;
            continue;
        }
        if (!in_second && nf + 1 < first_size)
            first[nf++] = *p;
        else if (in_second && ns + 1 < second_size)
            second[ns++] = *p;
    }
    finish_part(first, first_size, nf, "UNKNOWN");
    finish_part(second, second_size, ns, "GUEST");
}

bool read_file_line(FILE *f, std::string *line, std::size_t max)
{
    line->clear();
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        // Characters beyond max are read but dropped, so the next call starts on the next line.
        if (line->size() < max)
            line->push_back(static_cast<char>(c));
    }
    // An empty line gives true with empty text; false means the input ended before any character.
    return any;
}
