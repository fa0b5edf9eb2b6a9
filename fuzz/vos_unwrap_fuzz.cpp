// A datagram as the VOS unwrapping gets it, for a phone with the accounts
// 1001 (password "secret") and 1002 (empty password). What unwraps must
// wrap again to the same cipher text, and the transport's in-place entry
// must leave either that text or the datagram as it came.
#include "fuzz/fuzz_support.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/vos.h"
#include "vorda/runtime/app.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

app the_app;
phone the_phone;

void add_account(const char *digits, const char *password)
{
    group *g = group_create(&the_phone);
    alias *a = alias_create(g);
    contact *ct = contact_create(a);
    ct->s_dial_digits = digits;
    ct->s_password = password;
    klist_push_back(&a->contacts, ct);
    klist_push_back(&g->aliases, a);
    klist_push_back(&the_phone.groups, g);
}

void same_or_abort(const char *a, const char *b, std::size_t n)
{
    if (n > 0 && std::memcmp(a, b, n) != 0)
        std::abort();
}

// Wraps `text` again under the account named at the datagram's identifier;
// the cipher text must be the datagram's.
void rewrap_or_abort(const std::vector<char> &datagram, const char *text, int n)
{
    int id_length = static_cast<uint8_t>(datagram[9]);
    char id[VOS_ID_TEXT_MAX + 1] = {};
    std::memcpy(id, datagram.data() + 10, static_cast<std::size_t>(id_length));
    const char *password = get_vos_passwd_by_id(id);
    vos_crypt *r = password ? create_voscrypt(id, password) : nullptr;
    if (!r)
        std::abort();
    std::vector<char> copy(text, text + n);
    copy.push_back('\0'); // never empty: the wrapping wants a buffer
    char *at = copy.data();
    int size = vos_crypt_encrypt(r, &at, n);
    // An identifier with a NUL in it is looked up (and sent) as its first part.
    int sent_id = static_cast<int>(std::strlen(id));
    if (size != 10 + sent_id + n)
        std::abort();
    same_or_abort(at + 10 + sent_id, datagram.data() + 10 + id_length, static_cast<std::size_t>(n));
    vos_crypt_release(r);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    the_app.name = "app";
    phone_init(&the_phone, &the_app);
    add_account("1001", "secret");
    add_account("1002", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size > 0xFFFF + 8)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    int length = static_cast<int>(size);
    std::vector<char> datagram(bytes, bytes + size);

    std::vector<char> work(datagram);
    char *text = work.data();
    int n = vos_crypt_decrypt(&text, length);
    if (n >= 0) {
        fuzz_reached();
        if (n > length - 10 || text != work.data() + (length - n))
            std::abort();
        rewrap_or_abort(datagram, text, n);
    }

    // The transport's entry, in a buffer with room for the NUL behind.
    std::vector<char> in_place(datagram);
    in_place.push_back('\0');
    char *buf = in_place.data();
    vos_decrypt(&buf, length);
    if (buf != in_place.data())
        std::abort();
    if (n < 0) {
        same_or_abort(buf, datagram.data(), size);
    } else {
        same_or_abort(buf, text, static_cast<std::size_t>(n));
        for (int i = n; i <= length; ++i)
            if (buf[i] != '\0')
                std::abort();
    }
    return 0;
}
