// et263 converters: half-word and byte reversal, half-word and byte-pair exchange.
#include "vorda/sip/et263.h"

#include "vorda/runtime/options.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace {

// Rearranges the leading bytes of a datagram in place, without a key. et263_crypt chooses a
// converter on its first working call, keeps it in encryptent and from then on goes through its
// ops table. Each kind first has span cut the range to whole units, then moves bytes inside it.
// Running a kind twice restores the data only when length and depth are the same both times.
enum { UNIT_16 = 4, UNIT_8 = 2 };
enum { KIND_CONVERT_8 = 2, KIND_PARITY_16 = 3, KIND_PARITY_8 = 4 };

et263_converter *encryptent = nullptr;

// The span a kind works on, or -1 for a depth below its unit.
int span(int length, int depth, int unit)
{
    if (depth < unit)
        return -1;
    int m = std::min(length, depth);
    // Rounds down to whole units: length 11, depth 64 and unit 4 give 8, and the last three bytes
    // stay put. A length below the unit gives 0, which is a success that moves nothing.
    return m < unit ? 0 : m - m % unit;
}

void release(et263_converter *self)
{
    delete self;
}

// Reverses the order of the byte pairs but keeps each pair as it is: ABCDEFGH becomes GHEFCDAB, by
// exchanging the pairs at 0 and 6, then those at 2 and 4.
int convert_16(et263_converter *, char *data, int length, int depth)
{
    int n = span(length, depth, UNIT_16);
    if (n < 0)
        return -1;
    for (int lo = 0, hi = n - 2; lo < hi; lo += 2, hi -= 2) {
        std::swap(data[lo], data[hi]);
        std::swap(data[lo + 1], data[hi + 1]);
    }
    return 0;
}

// Plain byte reversal over an even span: of ABCDE the first four turn, giving DCBAE.
int convert_8(et263_converter *, char *data, int length, int depth)
{
    int n = span(length, depth, UNIT_8);
    if (n < 0)
        return -1;
    std::reverse(data, data + n);
    return 0;
}

// Exchanges the two pairs within each group of four, so ABCD becomes CDAB; groups do not mix.
int parity_exchange_16(et263_converter *, char *data, int length, int depth)
{
    int n = span(length, depth, UNIT_16);
    if (n < 0)
        return -1;
    for (int at = 0; at < n; at += UNIT_16) {
        std::swap(data[at], data[at + 2]);
        std::swap(data[at + 1], data[at + 3]);
    }
    return 0;
}

int parity_exchange_8(et263_converter *, char *data, int length, int depth)
{
    int n = span(length, depth, UNIT_8);
    if (n < 0)
        return -1;
    for (int at = 0; at < n; at += UNIT_8)
        std::swap(data[at], data[at + 1]);
    return 0;
}

// The caller passes its own name and line so that the message points to the create function that
// failed; %m prints the text of errno.
et263_converter *make(const et263_ops *ops, const char *func, int line)
{
    auto *c = new (std::nothrow) et263_converter{ops};
    if (c == nullptr)
        std::fprintf(stderr, "%s:%s:%d: System error(%m)\n", __FILE__, func, line);
    return c;
}

et263_converter *create_for_kind(int kind)
{
    switch (kind) {
    case KIND_CONVERT_8:
        return create_convert_8();
    case KIND_PARITY_16:
        return create_parity_exchange_16();
    case KIND_PARITY_8:
        return create_parity_exchange_8();
    // Any value without a case of its own, such as 0 or 1, selects this kind.
    default:
        return create_convert_16();
    }
}

} // namespace

// Both direction slots hold the same function because each kind is its own inverse.
const et263_ops convert_16_ops = {release, convert_16, convert_16};
const et263_ops convert_8_ops = {release, convert_8, convert_8};
const et263_ops parity_exchange_16_ops = {release, parity_exchange_16, parity_exchange_16};
const et263_ops parity_exchange_8_ops = {release, parity_exchange_8, parity_exchange_8};

et263_converter *create_convert_16(void)
{
    return make(&convert_16_ops, __func__, __LINE__);
}

et263_converter *create_convert_8(void)
{
    return make(&convert_8_ops, __func__, __LINE__);
}

et263_converter *create_parity_exchange_16(void)
{
    return make(&parity_exchange_16_ops, __func__, __LINE__);
}

et263_converter *create_parity_exchange_8(void)
{
    return make(&parity_exchange_8_ops, __func__, __LINE__);
}

int et263_crypt(char *data, int length)
{
    if (!gi_et263_crypt)
        return 0;
    // Later changes of gi_et263_crypt_t have no effect, while the depth is read anew on every
    // call. If creation fails the pointer stays null, so the next call tries again.
    if (encryptent == nullptr)
        encryptent = create_for_kind(gi_et263_crypt_t);
    if (encryptent == nullptr)
        return 0;
    return encryptent->ops->scramble(encryptent, data, length, gi_et263_crypt_l);
}
