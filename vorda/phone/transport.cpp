// Datagram ciphers of the SIP socket and the spam filter.
#include "vorda/phone/transport.h"

#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/resend.h"
#include "vorda/phone/vos.h"
#include "vorda/runtime/klog.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/avs.h"
#include "vorda/sip/et263.h"
#include "vorda/sip/fast_crypt.h"
#include "vorda/sip/n2c.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/osip_timer.h"
#include "vorda/sip/rc4.h"
#include "vorda/sip/relay.h"
#include "vorda/sip/stun.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

// Moves datagrams between the phone's SIP socket and its SIP transactions. On the way out,
// transport_send takes one queued buffer, gives it to the relay or wraps it in the first cipher
// that is on, and sends it. On the way in, transport_recv reads into gs_buffer and
// transport_receive unwraps the text, runs the spam and STUN filters and leaves the rest to
// transport_deliver, which parses it and finds or opens a transaction. The fast cipher's output
// and received datagrams share gs_buffer, so its contents last only until the next use. The first
// accepted STUN answer also starts the groups.
int g_stun_ok;

// Three alternatives, each a chain of words joined by ".*". It has to stay within the subset that
// spam_pattern_compile accepts: a group, range or escape added here would make the compile fail. A
// plain '.' is any byte, so "RTC/1.2" also matches "RTC/1x2".
const char *const gs_spam_pattern =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] *[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn]["
    "Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu][Ss]["
    "Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Bb][Yy]["
    "Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2";

namespace {

// RC4 starts afresh from the configured key for every datagram, both ways.
void rc4_datagram(char *data, int length)
{
    // A key stream that ran on from datagram to datagram would fall out of step at the first one
    // lost or reordered. Applying the same stream twice gives the text back, so one function
    // serves both directions.
    rc4_state st;
    rc4_setup(&st, gs_rc4_key, std::strlen(gs_rc4_key));
    rc4_crypt(&st, data, static_cast<std::size_t>(length));
}

// Blanks in front and a NUL behind fill the text to whole blocks; at least
// one blank, so a full block of padding when the text and NUL already fit.
const char *fast_wrap(char **data, int *length)
{
    // If the block were 8 bytes, a text of 10 would get 8 - 11 % 8 = 5 blanks and a total of 5 +
    // 10 + 1 = 16; a text of 7 would get 8 blanks and also come to 16.
    int pad = FAST_CRYPT_BLOCK - (*length + 1) % FAST_CRYPT_BLOCK;
    long total = static_cast<long>(*length) + pad + 1;
    // Checked before the work buffer is touched. The nullptr makes transport_send drop the
    // datagram without reporting a socket error.
    if (total > static_cast<long>(GS_BUFFER_SIZE)) {
        KLOG("datagram too long for fast_encrypt: len=%d", *length);
        return nullptr;
    }
    std::memset(gs_buffer, ' ', static_cast<std::size_t>(pad));
    std::memmove(gs_buffer + pad, *data, static_cast<std::size_t>(*length));
    gs_buffer[pad + *length] = '\0';
    // Encrypts in place. *data keeps the plain text and stays the caller's to free.
    fast_encrypt(gs_buffer, static_cast<int>(total), gs_buffer);
    *length = static_cast<int>(total);
    // The result lives in the shared work buffer, so it has to be sent before anything else writes
    // there.
    return gs_buffer;
}

const char *rc4_wrap(char **data, int *length)
{
    rc4_datagram(*data, *length);
    return *data;
}

const char *et263_wrap(char **data, int *length)
{
    et263_crypt(*data, *length);
    return *data;
}

// The framing wrappings give the new length, or 0 or less to send it as it is.
template <int (*wrap)(char **, int)>
const char *framing_wrap(char **data, int *length)
{
    int n = wrap(data, *length);
    if (n > 0)
        *length = n;
    // Read again only after the call, because the wrapping may have put another buffer into *data.
    return *data;
}

// A text below the minimum is left to the next switch: with the fast cipher and RC4 both on, 2
// bytes go out under RC4.
bool fast_sends(int length)
{
    return length >= FAST_SEND_MIN;
}
bool fast_reads(int length)
{
    return length >= FAST_RECV_MIN;
}
bool always(int)
{
    return true;
}

// `on` points at the option itself, not at a copy, so a changed switch counts from the next
// datagram.
struct wrap_step {
    const int *on;
    bool (*takes)(int length); // false: the next switch is examined
    const char *(*run)(char **data, int *length);
};

// The order is the priority. Only the first step that is on and takes the length runs; ciphers are
// not stacked.
const wrap_step send_order[] = {
    {&gi_fast_crypt, fast_sends, fast_wrap},
    {&gi_rc4_crypt, always, rc4_wrap},
    {&gi_et263_crypt, always, et263_wrap},
    {&gi_vos_crypt, always, framing_wrap<vos_encrypt>},
    {&gi_avs_crypt, always, framing_wrap<avs_encrypt>},
    {&gi_n2c_crypt, always, framing_wrap<n2c_encrypt>},
};

// Undoes fast_wrap in place. *length is written only on success, so the log lines can still show
// the received length.
int fast_unwrap(char *buf, int *length)
{
    int n = *length;
    if (fast_decrypt(buf, n, buf) != 0) {
        KLOG("fast_decrypt() error: len=%d", n);
        return -1;
    }
    // Nothing marks where the padding ends, so blanks that began the text itself go with it.
    int blanks = 0;
    while (blanks < n && buf[blanks] == ' ')
        ++blanks;
    n -= blanks;
    std::memmove(buf, buf + blanks, static_cast<std::size_t>(n));
    // Drops the one NUL that fast_wrap put behind the text. The test for n > 0 keeps the index
    // valid when the whole block was blanks.
    if (n > 0 && buf[n - 1] == '\0')
        --n;
    if (n == 0) {
        KLOG("fast_decrypt() empty text: len=%d", *length);
        return -1;
    }
    *length = n;
    return 0;
}

// A stream cipher keeps the length, so *length stands as it is.
int rc4_unwrap(char *buf, int *length)
{
    rc4_datagram(buf, *length);
    return 0;
}

int et263_unwrap(char *buf, int *length)
{
    et263_crypt(buf, *length);
    return 0;
}

int vos_unwrap(char *buf, int *length)
{
    vos_decrypt(&buf, *length);
    return 0;
}

// The length shrinks by the header only when avs_decrypt reports success; otherwise the datagram
// goes on with its full length.
int avs_unwrap(char *buf, int *length)
{
    if (avs_decrypt(buf, *length))
        *length -= AVS_HEADER_SIZE;
    return 0;
}

// A frame that does not unframe goes on as it came.
int n2c_unwrap(char *buf, int *length)
{
    int n = n2c_decrypt(&buf, *length);
    if (n >= 0)
        *length = n;
    return 0;
}

// Unlike a wrap_step, `run` works inside the caller's buffer, and a result other than 0 drops the
// datagram.
struct unwrap_step {
    const int *on;
    bool (*takes)(int length);
    int (*run)(char *buf, int *length);
};

// Not the sending order: with RC4 and et263 both on, datagrams go out under
// RC4 and are read as et263.
const unwrap_step recv_order[] = {
    {&gi_et263_crypt, always, et263_unwrap}, {&gi_vos_crypt, always, vos_unwrap},
    {&gi_avs_crypt, always, avs_unwrap},     {&gi_n2c_crypt, always, n2c_unwrap},
    {&gi_rc4_crypt, always, rc4_unwrap},     {&gi_fast_crypt, fast_reads, fast_unwrap},
};

} // namespace

const char *transport_wrap(char **data, int *length)
{
    for (const wrap_step &step : send_order) {
        if (*step.on && step.takes(*length))
            return step.run(data, length);
    }
    return *data;
}

int transport_unwrap(char *buf, int *length)
{
    // Comes before any step, because the NUL at the end is written at buf[*length], which must
    // still lie inside the buffer.
    if (*length < 0 || *length > TRANSPORT_RECV_MAX) {
        KLOG("datagram length out of range: len=%d", *length);
        return -1;
    }
    for (const unwrap_step &step : recv_order) {
        if (!*step.on)
            continue;
        if (step.takes(*length) && step.run(buf, length) != 0)
            return -1;
        // The first switch that is on decides alone, even when its `takes` refuses the length:
        // such a short datagram is read as plain text.
        break;
    }
    // Unwrapping may have shortened the text, so the NUL that transport_receive set behind the
    // wrapped bytes can now be too far back.
    buf[*length] = '\0';
    return 0;
}

namespace {

using state_set = uint64_t;

// `i` may be 63 at most, since a shift by 64 is undefined. SPAM_WORD_MAX keeps the final state,
// bit(size), within that.
state_set bit(std::size_t i)
{
    return state_set{1} << i;
}

// Bit i is set when atom i carries a '*'. For "486 *D" the atoms are 4, 8, 6, blank and D, so only
// bit 3 is set.
state_set repeat_set(const spam_word &w)
{
    state_set s = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        if (w[i].repeat)
            s |= bit(i);
    }
    return s;
}

// A repeated atom may be passed over: state i (i atoms matched) also stands
// for i + 1 then, and so on along a run of repeated atoms.
state_set skip_repeats(state_set repeats, state_set active)
{
    // Only states not yet active are carried on, which ends the loop. With repeats 0110 and active
    // 0010, the first round adds 0100, the second 1000, and the result is 1110.
    for (state_set more = active & repeats; more != 0;) {
        state_set added = (more << 1) & ~active;
        active |= added;
        more = added & repeats;
    }
    return active;
}

// The end of the match of `w` that ends first among those starting at `p` or
// later; nullptr when there is none. What follows a ".*" only needs to start
// behind that end, so the earliest end decides the chain.
const char *spam_word_end(const spam_word &w, const char *p)
{
    // Bit i stands for "the first i atoms are matched", so the bit at the word's size means the
    // whole word is.
    const state_set done = bit(w.size());
    const state_set repeats = repeat_set(w);
    for (state_set active = 0;; ++p) {
        // Setting bit 0 at every position starts a new attempt there, so the word may begin
        // anywhere. All attempts advance together, and the text is read once without going back.
        active = skip_repeats(repeats, active | 1);
        // Tested before the end of the text, so that a word ending on the last byte still counts.
        if (active & done)
            return p;
        if (*p == '\0')
            return nullptr;
        const auto c = static_cast<unsigned char>(*p);
        state_set next = 0;
        // Visits the set bits from the lowest up; a &= a - 1 clears the one just handled. `a` is
        // not 0 inside the loop, as __builtin_ctzll requires.
        for (state_set a = active & (done - 1); a != 0; a &= a - 1) {
            const auto i = static_cast<std::size_t>(__builtin_ctzll(a));
            // A repeated atom stays in its state and skip_repeats supplies the step past it; a
            // plain atom moves on by one. For "6 *D" on "6  D", '6' leads to state 1, both blanks
            // keep it there, and skipping to state 2 lets 'D' reach 3, the end.
            if (w[i].bytes[c])
                next |= w[i].repeat ? bit(i) : bit(i + 1);
        }
        active = next;
    }
}

// Each word is searched from where the one before it ended. A chain without words, as ".*" alone
// gives, matches any text.
bool spam_chain_match(const spam_chain &chain, const char *text)
{
    for (const spam_word &w : chain) {
        text = spam_word_end(w, text);
        if (text == nullptr)
            return false;
    }
    return true;
}

// One bracketed byte list; ranges, negation and classes are outside the subset.
const char *spam_bracket(const char *s, spam_atom *atom)
{
    // A ']' in first place is a member of the list, and '-' is one when first or last: "[]a]"
    // holds ']' and 'a', while "[a-z]" is refused. The returned pointer is at the closing ']',
    // which the caller's loop then steps over.
    const char *first = s;
    for (; *s != ']' || s == first; ++s) {
        if (*s == '\0' || *s == '[' || (*s == '^' && s == first))
            return nullptr;
        if (*s == '-' && s != first && s[1] != ']')
            return nullptr;
        atom->bytes.set(static_cast<unsigned char>(*s));
    }
    return s;
}

bool spam_end_word(spam_chain *chain, spam_word *word)
{
    // A longer word would need more states than the 64 bits of a state_set.
    if (word->size() > SPAM_WORD_MAX)
        return false;
    // A ".*" at either end of an alternative leaves an empty word. It would match at once
    // anywhere, so it is left out.
    if (!word->empty())
        chain->push_back(std::move(*word));
    // After the move the vector's contents are unspecified; clearing makes it usable for the next
    // word.
    word->clear();
    return true;
}

spam_pattern gt_regex;
bool gt_regex_built;

} // namespace

// Builds everything in locals and moves it to *out only at the end, so a refused pattern leaves
// *out as it was.
int spam_pattern_compile(const char *pattern, spam_pattern *out)
{
    spam_pattern p;
    spam_chain chain;
    spam_word word;
    // True until the alternative gets its first character, so "", "|a" and "a|" are all refused.
    bool empty_alternative = true;
    for (const char *s = pattern;; ++s) {
        if (*s == '\0' || *s == '|') {
            if (empty_alternative || !spam_end_word(&chain, &word))
                return -1;
            p.chains.push_back(std::move(chain));
            chain.clear();
            if (*s == '\0')
                break;
            empty_alternative = true;
            continue;
        }
        empty_alternative = false;
        spam_atom atom{};
        switch (*s) {
        case '.':
            if (s[1] == '*') {
                if (!spam_end_word(&chain, &word))
                    return -1;
                // Steps over the '*'; the `continue` then skips the push_back, because ".*" is a
                // joint between words and not an atom.
                ++s;
                continue;
            }
            atom.bytes.set();
            atom.bytes.reset(0);
            break;
        case '[':
            s = spam_bracket(s + 1, &atom);
            if (s == nullptr)
                return -1;
            break;
        case '*':
            // A '*' needs an atom before it that has none yet: "*a", "a**" and ".**" are refused,
            // the last because ".*" has just emptied the word.
            if (word.empty() || word.back().repeat)
                return -1;
            word.back().repeat = true;
            continue;
        case '(':
        case ')':
        case '+':
        case '?':
        case '{':
        case '}':
        case '^':
        case '$':
        case '\\':
        case ']':
            // These have a special meaning in extended expressions. Taking them as literal bytes
            // would give other verdicts than regexec.
            return -1;
        default:
            atom.bytes.set(static_cast<unsigned char>(*s));
        }
        word.push_back(atom);
    }
    *out = std::move(p);
    return 0;
}

int spam_pattern_match(const spam_pattern *pattern, const char *text)
{
    for (const spam_chain &chain : pattern->chains) {
        if (spam_chain_match(chain, text))
            return 1;
    }
    return 0;
}

int transport_spam_compile(void)
{
    // Built on first use and kept. After a failure the flag stays false, so the next call tries
    // again.
    if (!gt_regex_built && spam_pattern_compile(gs_spam_pattern, &gt_regex) == 0)
        gt_regex_built = true;
    return gt_regex_built ? 0 : -1;
}

int transport_spam_filter(const char *text)
{
    KLOG_CHECKPOINT();
    if (!gi_spam_filter) {
        KLOG("no need to check spam!");
        return 0;
    }
    // A pattern that does not compile filters nothing; the text goes on.
    if (transport_spam_compile() != 0 || !spam_pattern_match(&gt_regex, text))
        return 0;
    KLOG("msg match spam pattern!");
    return 1;
}

namespace {

// The phone's SIP socket goes through the relay when there is one.
relay *sip_relay(const ksock *ks, const phone *p)
{
    return p && p->relay && ks->fd == p->sock ? p->relay : nullptr;
}

// What libosip2 reads of a message without looking first; a text that parses
// without it is dropped here.
bool message_complete(const osip_message_t *sip)
{
    if (!sip->cseq || !sip->cseq->method || !sip->cseq->number || !sip->call_id || !sip->from ||
        !sip->to || osip_list_size(&sip->vias) < 1)
        return false;
    // A request needs its method and URI, a response a positive status code.
    return MSG_IS_REQUEST(sip) ? sip->sip_method && sip->req_uri : sip->status_code > 0;
}

void log_message(osip_message_t *sip)
{
    char *text = nullptr;
    if (vorda::sip::osip_message_to_str(sip, &text) == 0) {
        KLOG("Receive a Message:\n%s", text);
        osip_free(text);
    } else {
        KLOG("Receive a Message:");
    }
}

// The source address rides in the transaction's second spare pointer (the first is the owner),
// which holds 32 bits on any platform; 0.0.0.0 is never a source, so none is unknown.
void *source_word(const sockaddr_in &from)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(from.sin_addr.s_addr));
}

// Parsed text to its transaction, or to a new server transaction whose
// instance is the app and which keeps the datagram's source address.
int transport_deliver(app *a, phone *p, const char *text, const sockaddr_in &from)
{
    // Returns 0 on every path, because a message that cannot be used is no error of the socket.
    // Until the event exists `sip` is freed on its own; after that it goes with the event.
    osip_message_t *sip = nullptr;
    if (osip_message_init(&sip) != 0)
        return 0;
    if (vorda::sip::osip_message_parse(sip, text) != 0) {
        osip_message_free(sip);
        return 0;
    }
    log_message(sip);
    if (!message_complete(sip)) {
        KLOG("message without a needed header dropped!");
        osip_message_free(sip);
        return 0;
    }
    osip_event_t *ev = vorda::sip::osip_new_incoming_sipmessage(sip);
    if (!ev) {
        osip_message_free(sip);
        return 0;
    }
    // Both filters run before the lookup, so a message they claim reaches no transaction.
    if (transport_resend_filter(a, sip)) {
        KLOG("resend message filtered!");
        osip_event_free(ev);
        return 0;
    }
    if (transport_rerecv_filter(a, sip)) {
        KLOG("rerecv message filtered!");
        osip_event_free(ev);
        return 0;
    }
    // Whichever of the two returns 0 has taken the event over, so it is not freed here.
    if (osip_find_transaction_and_add_event(p->osip, ev) == 0 ||
        vorda::sip::nist_park_take(&p->parked, p->osip, ev) == 0)
        return 0;
    KLOG("no transaction found! type = %d", ev->type);
    // Only requests may open a transaction; a response that belongs to none is freed below.
    if (ev->type == RCV_REQINVITE || ev->type == RCV_REQACK || ev->type == RCV_REQUEST) {
        KLOG("new transaction!");
        osip_transaction_t *tr = vorda::sip::osip_timer_create_transaction(p->osip, ev);
        if (tr) {
            // Owner and source are set before the event is queued, so they are in place when the
            // transaction handles it.
            osip_transaction_set_your_instance(tr, a);
            osip_transaction_set_reserved2(tr, source_word(from));
            osip_transaction_add_event(tr, ev);
            return 0;
        }
    }
    osip_event_free(ev);
    return 0;
}

bool same_endpoint(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The groups wait for the public address before they register.
int stun_first_answer(app *a, phone *p)
{
    // Replaces the running STUN timer with one at the longer-term interval. If that fails,
    // g_stun_ok stays 0 and the next accepted answer tries the whole start again.
    ktimer_reset(&a->timers, phone_stun, p);
    if (ktimer_set(&a->timers, STUN_ANSWERED_INTERVAL_MS, phone_stun, p) != 0) {
        KLOG("set timer error!");
        return -1;
    }
    if (p->mwi)
        klist_do(&p->groups, &a->timers, group_subscriber);
    klist_do(&p->groups, &a->timers, group_connect_mg);
    klist_do(&p->groups, &a->timers, group_register);
    g_stun_ok = 1;
    return 0;
}

} // namespace

int transport_send(ksock *ks)
{
    // One datagram per call. The buffer belongs to this function from here on, so each way out has
    // to destroy it.
    send_buf *sb = klist_pop(&ks->send_bufs);
    if (!sb)
        return 0;
    phone *p = app_phone(static_cast<app *>(ks->ctx));
    const sockaddr *to = sb->tolen ? reinterpret_cast<const sockaddr *>(&sb->to) : nullptr;
    int length = static_cast<int>(sb->data.size());
    long sent;
    int err = 0;
    if (relay *r = sip_relay(ks, p)) {
        sent = relay_sendto(r, sb->data.data(), length, 0, to, sb->tolen);
        if (sent < 0)
            err = relay_get_last_error(r);
    } else {
        // The framing wrappings may replace the text: they need a heap copy.
        char *data = static_cast<char *>(std::malloc(sb->data.size() + 1));
        if (!data) {
            KLOG("malloc error!");
            send_buf_destroy(sb);
            return -1;
        }
        std::memcpy(data, sb->data.data(), sb->data.size());
        // Both `data` and `length` may change here; the sending and the free below have to use the
        // new values.
        const char *out = transport_wrap(&data, &length);
        if (!out) {
            std::free(data);
            send_buf_destroy(sb);
            return 0;
        }
        while ((sent = sendto(ks->fd, out, static_cast<std::size_t>(length), MSG_NOSIGNAL, to,
                              sb->tolen)) < 0 &&
               errno == EINTR) {
        }
        // Saved at once, because free and send_buf_destroy may overwrite errno.
        if (sent < 0)
            err = errno;
        std::free(data);
    }
    send_buf_destroy(sb);
    if (sent >= 0) {
        if (!gi_is_stun && p)
            phone_keepalive(p);
        return 0;
    }
    // A full socket is no error, but the datagram is already off the queue and is not put back.
    if (err == EAGAIN || err == EWOULDBLOCK)
        return 0;
    KLOG("send error:%s", std::strerror(err));
    return -1;
}

int transport_recv(ksock *ks)
{
    auto *a = static_cast<app *>(ks->ctx);
    phone *p = app_phone(a);
    sockaddr_in from{};
    socklen_t fromlen = sizeof from;
    auto *src = reinterpret_cast<sockaddr *>(&from);
    long n;
    int err = 0;
    if (relay *r = sip_relay(ks, p)) {
        // A keep-alive or a stray datagram comes back as error 11: an empty read.
        n = relay_recvfrom(r, gs_buffer, TRANSPORT_RECV_MAX, MSG_DONTWAIT, src, &fromlen);
        if (n < 0)
            err = relay_get_last_error(r);
    } else {
        // Reads one byte less than the buffer holds, which leaves room for the NUL that
        // transport_receive writes.
        while ((n = recvfrom(ks->fd, gs_buffer, TRANSPORT_RECV_MAX, MSG_DONTWAIT, src, &fromlen)) <
                   0 &&
               errno == EINTR) {
        }
        if (n < 0)
            err = errno;
    }
    if (n < 0) {
        if (err == EAGAIN || err == EWOULDBLOCK)
            return 0;
        KLOG("recv error:%s", std::strerror(err));
        return -1;
    }
    return transport_receive(a, gs_buffer, static_cast<int>(n), from);
}

int transport_error(ksock *)
{
    return 0;
}

// The order matters: the filters need the deciphered text, spam is dropped before phone_keepalive
// is called, and STUN answers are taken out before the SIP parser sees them.
int transport_receive(app *a, char *buf, int length, const sockaddr_in &from)
{
    phone *p = app_phone(a);
    if (!p || length < 0 || length > TRANSPORT_RECV_MAX)
        return -1;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    KLOG("recv %d bytes from:%s:%d", length, ip, ntohs(from.sin_port));
    buf[length] = '\0';
    if (transport_unwrap(buf, &length) != 0)
        return -1;
    if (transport_spam_filter(buf)) {
        KLOG("message filtered by spam filter!");
        return 0;
    }
    phone_keepalive(p);
    if (transport_stun_filter(a, buf, length, from) == 0) {
        KLOG("recv stun msg filtered!");
        return 0;
    }
    return transport_deliver(a, p, buf, from);
}

int transport_source(const osip_transaction_t *tr, in_addr *source)
{
    if (!tr || !source || !tr->reserved2)
        return -1;
    source->s_addr = static_cast<in_addr_t>(reinterpret_cast<uintptr_t>(tr->reserved2));
    return 0;
}

int transport_stun_filter(app *a, const char *data, int length, const sockaddr_in &from)
{
    phone *p = app_phone(a);
    StunMsg msg{};
    // The result is not needed: `msg` starts zeroed, and SIP text begins with letters, which do
    // not read as the type of a Binding Response.
    stunParseMessage(data, static_cast<unsigned int>(length), msg, false);
    if (!p || msg.msgHdr.msgType != STUN_BIND_RESPONSE) {
        KLOG_CHECKPOINT();
        return -1;
    }
    // While stun_id is still all zeros every answer is dropped, even one whose own id is all
    // zeros.
    static const uint8_t no_request[STUN_TRANSACTION_ID_SIZE] = {};
    // Only an answer to the phone's own last request, from where it went,
    // may move the contact address.
    if (std::memcmp(p->stun_id, no_request, sizeof no_request) == 0 ||
        std::memcmp(msg.msgHdr.id, p->stun_id, sizeof p->stun_id) != 0 ||
        !same_endpoint(from, p->stun_addr)) {
        KLOG("stun answer not to our request dropped!");
        return 0;
    }
    if (!msg.hasMappedAddress || msg.mappedAddress.family != STUN_FAMILY_IPV4) {
        KLOG("stun answer without IPv4 mapped address dropped!");
        return 0;
    }
    KLOG("client addr:%p", static_cast<const void *>(&msg.mappedAddress));
    // The parsed address is in host byte order and in_addr wants network order; the port stays in
    // host order.
    in_addr mapped{htonl(msg.mappedAddress.ipv4.addr)};
    int port = msg.mappedAddress.ipv4.port;
    phone_set_mapped_addr(p, mapped, port);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &mapped, ip, sizeof ip);
    KLOG("NAT IP:%s:%d", ip, port);
    // Each accepted answer updates the mapped address above, but only the first one starts the
    // groups.
    if (g_stun_ok)
        return 0;
    return stun_first_answer(a, p);
}
