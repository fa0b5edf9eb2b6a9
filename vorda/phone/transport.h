// The SIP socket: its callbacks, the datagram ciphers in their sending and
// receiving orders, and the filters in front of the SIP transactions.
#pragma once

#include "vorda/runtime/app.h"
#include "vorda/runtime/ksock.h"

#include <sys/time.h>
#include <netinet/in.h>
#include <osip2/osip.h>

#include <bitset>
#include <cstdint>
#include <vector>

enum : int {
    // A datagram read into the work buffer leaves room for the NUL behind it.
    TRANSPORT_RECV_MAX = static_cast<int>(GS_BUFFER_SIZE) - 1,
    // Shorter datagrams go out and come in without the fast cipher.
    FAST_SEND_MIN = 3,
    FAST_RECV_MIN = 8,
    // Longest word of a spam pattern: the matcher keeps one bit per atom.
    SPAM_WORD_MAX = 63,
    // The STUN request interval once the public address is known.
    STUN_ANSWERED_INTERVAL_MS = 30000,
};

// 1 once the first STUN answer started the groups, for the life of the process.
extern int g_stun_ok;

// The SIP socket's callbacks; ksock context: the app, whose phone owns the
// socket. 0, or -1 after a logged send or receive error.
int transport_send(ksock *ks);
int transport_recv(ksock *ks);
int transport_error(ksock *ks);

// The receive chain after the read: `buf` holds `length` bytes (at most
// TRANSPORT_RECV_MAX) from `from` and room for a NUL. Unwraps, filters,
// parses and hands the message to its SIP transaction or a new server
// transaction. 0, or -1 when the cipher rejects the datagram.
int transport_receive(app *a, char *buf, int length, const sockaddr_in &from);

// The source address of the datagram that opened server transaction `tr`
// into *source: 0, or -1 when it is not known.
int transport_source(const osip_transaction_t *tr, in_addr *source);

// 0 when the datagram was a STUN Binding Response and is used up here (the
// contact address taken only from an answer to the phone's last request, from
// where it went, with an IPv4 MAPPED-ADDRESS); -1 when it is to be read as SIP.
int transport_stun_filter(app *a, const char *data, int length, const sockaddr_in &from);

// Wraps an outgoing datagram in the first cipher that is on. *data is
// malloc'd, *length bytes; VOS, AVS and N2C may replace it (the caller still
// frees *data). Returns the bytes to send, *length of them: *data, or
// gs_buffer for the fast cipher; nullptr drops the datagram (logged).
const char *transport_wrap(char **data, int *length);

// Removes the cipher of a received datagram in place and puts a NUL behind
// the text. `buf` holds *length bytes (at most TRANSPORT_RECV_MAX) and room
// for one more. 0, or -1 when the datagram is to be dropped (logged).
int transport_unwrap(char *buf, int *length);

// 1 when the filter is on and `text` matches the built-in spam pattern,
// 0 otherwise.
int transport_spam_filter(const char *text);

// Compiles the built-in spam pattern (once). 0, or -1 (logged by the caller,
// which then turns the filter off).
int transport_spam_compile(void);

// The built-in spam pattern, a POSIX extended expression.
extern const char *const gs_spam_pattern;

// The subset of extended expressions that spam patterns use, matched in
// linear time: alternatives ('|') of chains of words joined by ".*"; a word is
// literal bytes, '.', bracketed byte lists and '*' after any of these.
// regexec is quadratic on such chains; this gives the same verdicts.
struct spam_atom {
    std::bitset<256> bytes;
    bool repeat; // followed by '*'
};
using spam_word = std::vector<spam_atom>;
using spam_chain = std::vector<spam_word>;
struct spam_pattern {
    std::vector<spam_chain> chains;
};

// 0, or -1 for a pattern outside the subset (an empty alternative included).
int spam_pattern_compile(const char *pattern, spam_pattern *out);
// 1 when some chain matches somewhere in the NUL-ended `text`, 0 otherwise.
int spam_pattern_match(const spam_pattern *pattern, const char *text);
