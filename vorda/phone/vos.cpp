// VOS wrapping of the SIP datagrams, keyed with the password of the account
// the message names.
#include "vorda/phone/vos.h"

#include "vorda/phone/builder.h"
#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/byte_order.h"
#include "vorda/runtime/klog.h"
#include "vorda/sip/rc4.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <osip2/osip.h>

namespace {

// Wraps outgoing SIP datagrams and unwraps incoming ones. To wrap, vos_encrypt parses the message
// for the account's user, looks up that account's password, and puts header, clear identifier and
// enciphered text into a larger buffer. To unwrap, vos_decrypt works on a scratch copy, where the
// clear identifier selects the password before anything is deciphered. Both directions use a
// short-lived vos_crypt record that owns a copy of the password and, when wrapping, the output.
enum : int {
    VOS_OFF_PROTOCOL = 0,
    VOS_OFF_RESERVE = 2,
    VOS_OFF_ALGORITHM = 4,
    VOS_OFF_LENGTH = 6,
    VOS_OFF_ID_TYPE = 8,
    VOS_OFF_ID_LENGTH = 9,
    VOS_OFF_ID = 10,
};

// The cast keeps the low 16 bits, so callers must pass values in range; vos_crypt_encrypt checks
// the length field before it gets here.
void put16(char *at, int value)
{
    put_be16(reinterpret_cast<uint8_t *>(at), static_cast<uint16_t>(value));
}

int get16(const char *at)
{
    return get_be16(reinterpret_cast<const uint8_t *>(at));
}

// A fresh key stream for every datagram.
void vos_rc4(const char *password, char *data, int length)
{
    // RC4 combines the data with a key stream, so the same call enciphers and deciphers in place.
    // Starting over each time lets the receiver read a datagram even when earlier ones were lost
    // or came out of order.
    rc4_state st;
    rc4_setup(&st, password, std::strlen(password));
    rc4_crypt(&st, data, static_cast<std::size_t>(length));
}

} // namespace

const char *get_vos_id_by_msg(const char *text, std::size_t length)
{
    // Overwritten by the next successful call, so a caller has to use or copy the result before
    // then.
    static char id[VOS_ID_MAX + 1];
    osip_message_t *sip = nullptr;
    if (!text || osip_message_init(&sip) != 0) {
        KLOG_FAILED();
        return nullptr;
    }
    const char *out = nullptr;
    if (::osip_message_parse(sip, text, length) != 0) {
        KLOG("not a SIP message!");
    } else {
        // On a message this phone sends, its own account is in From for a request and in To for a
        // response.
        osip_from_t *who =
            MSG_IS_RESPONSE(sip) ? osip_message_get_to(sip) : osip_message_get_from(sip);
        osip_uri_t *uri = who ? osip_from_get_url(who) : nullptr;
        // A missing user gives an empty string, which is distinct from the nullptr of a failure;
        // vos_encrypt refuses both.
        const char *user = uri && uri->username ? uri->username : "";
        if (!who)
            KLOG("no From or To!");
        else if (std::strlen(user) > VOS_ID_MAX)
            KLOG("identifier too long: %zu bytes", std::strlen(user));
        else
            out = std::strcpy(id, user);
    }
    osip_message_free(sip);
    if (!out)
        KLOG_FAILED();
    return out;
}

// Searches in two steps, first the group that knows the identifier, then the alias and contact
// inside it. The result points into the contact's own string, so callers hand it to
// create_voscrypt, which copies it.
const char *get_vos_passwd_by_id(const char *identifier)
{
    phone *p = phone_current();
    group *g = nullptr;
    // The empty identifier names nobody, not a binding without digits.
    if (p && identifier && *identifier)
        g = klist_search_ex(&p->groups, identifier, group_search_by_alias);
    if (!g) {
        KLOG("no group matched!");
        return nullptr;
    }
    alias *a = klist_search_ex(&g->aliases, identifier, alias_search_by_dial_digits);
    contact *ct = a ? get_contact_by_dial_digits(a, identifier) : nullptr;
    if (!ct) {
        KLOG("no alias matched!");
        return nullptr;
    }
    return ct->s_password.c_str();
}

vos_crypt *create_voscrypt(const char *identifier, const char *password)
{
    if (!identifier || !password || std::strlen(identifier) > VOS_ID_TEXT_MAX) {
        KLOG_FAILED();
        return nullptr;
    }
    // Zeroed memory leaves the output null, so vos_crypt_release also works on a record that never
    // wrapped anything.
    auto *r = static_cast<vos_crypt *>(std::calloc(1, sizeof(vos_crypt)));
    char *copy = strdup(password);
    if (!r || !copy) {
        KLOG("malloc fail: %m");
        std::free(r);
        std::free(copy);
        KLOG_FAILED();
        return nullptr;
    }
    // Fits, because the check above allows 255 characters and the field has 256 bytes.
    std::strcpy(r->id, identifier);
    r->password = copy;
    return r;
}

int vos_crypt_release(vos_crypt *record)
{
    if (!record)
        return -1;
    // A plain memset just before free may be optimised away; explicit_bzero may not. The wipe
    // needs the terminating NUL, so it comes before the free.
    if (record->password)
        explicit_bzero(record->password, std::strlen(record->password));
    std::free(record->password);
    std::free(record->out);
    std::free(record);
    return 0;
}

int vos_crypt_encrypt(vos_crypt *record, char **payload_ref, int length)
{
    if (!record || !payload_ref || !*payload_ref || length < 0)
        return -1;
    int id_length = static_cast<int>(std::strlen(record->id));
    // An identifier of 4 bytes and a text of 500 give 10 + 4 + 500 = 514 bytes, and the length
    // field holds 514 - 8 = 506, since it does not count the 8-byte header.
    long size = static_cast<long>(VOS_OFF_ID) + id_length + length;
    // Stricter than create_voscrypt: a record may hold 255 identifier bytes for unwrapping, but no
    // more than 127 are sent.
    if (id_length > VOS_ID_MAX || size - VOS_HEADER_SIZE > VOS_LENGTH_MAX) {
        KLOG("datagram too long to wrap: id %d bytes, %d bytes", id_length, length);
        return -1;
    }
    auto *out = static_cast<char *>(std::malloc(static_cast<std::size_t>(size)));
    if (!out) {
        KLOG("malloc fail: %m");
        return -1;
    }
    put16(out + VOS_OFF_PROTOCOL, VOS_PROTOCOL_ID);
    put16(out + VOS_OFF_RESERVE, 0);
    put16(out + VOS_OFF_ALGORITHM, VOS_ALGORITHM_RC4);
    put16(out + VOS_OFF_LENGTH, static_cast<int>(size) - VOS_HEADER_SIZE);
    out[VOS_OFF_ID_TYPE] = 0;
    out[VOS_OFF_ID_LENGTH] = static_cast<char>(id_length);
    std::memcpy(out + VOS_OFF_ID, record->id, static_cast<std::size_t>(id_length));
    char *payload = out + VOS_OFF_ID + id_length;
    std::memcpy(payload, *payload_ref, static_cast<std::size_t>(length));
    vos_rc4(record->password, payload, length);
    // The previous output is freed only after the payload has been copied, so a payload lying in
    // that output is still read correctly. The new output belongs to the record and goes with it.
    std::free(record->out);
    record->out = out;
    record->out_size = static_cast<int>(size);
    *payload_ref = out;
    return record->out_size;
}

int vos_encrypt(char **buffer_ref, int length)
{
    // Only a phone's accounts are wrapped; without one the SIP parser may not
    // even be set up.
    if (!buffer_ref || !*buffer_ref || length <= 0 || !phone_current()) {
        KLOG_FAILED();
        return -1;
    }
    const char *id = get_vos_id_by_msg(*buffer_ref, static_cast<std::size_t>(length));
    if (!id || !*id) {
        KLOG_FAILED();
        return -1;
    }
    KLOG("ID=%s", id);
    const char *password = get_vos_passwd_by_id(id);
    vos_crypt *r = password ? create_voscrypt(id, password) : nullptr;
    if (!r) {
        KLOG_FAILED();
        return -1;
    }
    // A second pointer, so that the caller's buffer stays the original until everything has
    // succeeded.
    char *wrapped = *buffer_ref;
    int size = vos_crypt_encrypt(r, &wrapped, length);
    char *grown =
        size > 0 ? static_cast<char *>(std::realloc(*buffer_ref, static_cast<std::size_t>(size)))
                 : nullptr;
    // A failed realloc leaves the old block valid, so the caller still owns an unchanged datagram.
    if (!grown) {
        vos_crypt_release(r);
        KLOG_FAILED();
        return -1;
    }
    // The wrapped bytes lie in the record, so they are copied out before it is released.
    std::memcpy(grown, wrapped, static_cast<std::size_t>(size));
    *buffer_ref = grown;
    vos_crypt_release(r);
    return size;
}

int vos_crypt_decrypt(char **buffer_ref, int length)
{
    // Ten bytes are the fixed part up to the identifier; with fewer, the reads below would leave
    // the buffer.
    if (!buffer_ref || !*buffer_ref || length < VOS_OFF_ID) {
        KLOG("datagram too short to unwrap: len=%d", length);
        KLOG_FAILED();
        return -1;
    }
    const char *in = *buffer_ref;
    int protocol = get16(in + VOS_OFF_PROTOCOL);
    int declared = get16(in + VOS_OFF_LENGTH);
    KLOG("protocol id = %x", protocol);
    KLOG("reserve = %x", get16(in + VOS_OFF_RESERVE));
    KLOG("algorithm = %x", get16(in + VOS_OFF_ALGORITHM));
    KLOG("length = %x", declared);
    // Plain char may be signed: without the cast, a length of 200 would become -56.
    int id_length = static_cast<uint8_t>(in[VOS_OFF_ID_LENGTH]);
    // The declared length must match the datagram exactly and leave room for the identifier, which
    // keeps the copy and the payload below inside the buffer.
    if (protocol != VOS_PROTOCOL_ID || length != declared + VOS_HEADER_SIZE ||
        declared < VOS_ID_HEADER_SIZE + id_length) {
        KLOG_FAILED();
        return -1;
    }
    // Zero-filled and one byte longer than the length byte can express, so the identifier always
    // ends in a NUL.
    char id[VOS_ID_TEXT_MAX + 1] = {};
    std::memcpy(id, in + VOS_OFF_ID, static_cast<std::size_t>(id_length));
    KLOG("identifier type = %x", static_cast<uint8_t>(in[VOS_OFF_ID_TYPE]));
    KLOG("identifier length = %x", id_length);
    KLOG("identifier = %s", id_length ? id : "NULL");
    const char *password = get_vos_passwd_by_id(id);
    if (!password) {
        KLOG("can not get password!");
        KLOG_FAILED();
        return -1;
    }
    vos_crypt *r = create_voscrypt(id, password);
    if (!r) {
        KLOG_FAILED();
        return -1;
    }
    char *payload = *buffer_ref + VOS_OFF_ID + id_length;
    // With 506 declared and a 4-byte identifier this gives 506 - 4 - 2 = 500, the text length that
    // went in.
    int payload_length = declared - id_length - VOS_ID_HEADER_SIZE;
    // The caller's pointer then moves into the middle of the buffer, so whoever allocated it must
    // keep the original pointer for free.
    vos_rc4(r->password, payload, payload_length);
    *buffer_ref = payload;
    vos_crypt_release(r);
    return payload_length;
}

void vos_decrypt(char **buffer_ref, int length)
{
    if (!buffer_ref || !*buffer_ref || length < 0) {
        KLOG_FAILED();
        return;
    }
    auto *scratch = static_cast<char *>(std::malloc(static_cast<std::size_t>(length)));
    if (!scratch) {
        KLOG("malloc fail: %m");
        return;
    }
    // Deciphering overwrites its input and moves the pointer, so it runs on a copy and the
    // caller's datagram survives a failure.
    std::memcpy(scratch, *buffer_ref, static_cast<std::size_t>(length));
    char *text = scratch;
    int n = vos_crypt_decrypt(&text, length);
    if (n >= 0) {
        // The text is at least 10 bytes shorter than the datagram, so the zeros left behind it end
        // it with a NUL.
        std::memset(*buffer_ref, 0, static_cast<std::size_t>(length));
        std::memcpy(*buffer_ref, text, static_cast<std::size_t>(n));
    } else {
        KLOG("vos_decrypt failed, datagram kept: len=%d", length);
    }
    std::free(scratch);
}
