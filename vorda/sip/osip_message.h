// SIP message printing and parsing of the daemon, on libosip2's message
// records and per-header printers and parsers. The names shadow libosip2's own
// exports on purpose, so they live in this namespace and never replace them.
#pragma once

#include <sys/time.h>
#include <cstddef>
#include <cstdlib>
#include <osip2/osip.h>

namespace vorda::sip {

// 1 keeps '#' unescaped when URIs are printed; 0 at start.
extern int osip_pound_as_alphanum;
// A non-zero value turns the switch on; nothing turns it off.
void set_osip_pound_as_alphanum(int value);
// 1 for 'a'-'z', 'A'-'Z', '0'-'9', and '#' while the switch is on.
int osip_is_alphanum(int c);

// Prints the message into a new osip_malloc'd text; 0, or -1 (no text) without
// To or From or when a part cannot be printed. An unchanged message that was
// printed before gives its kept text again, Route lines and all.
int osip_message_to_str_route(osip_message_t *sip, char **dest, int skip_routes);
int osip_message_to_str(osip_message_t *sip, char **dest);
// The same for a message whose first body is 4 raw bytes that may hold a NUL;
// the caller works out the length. -1 when the message has a body but no
// Content-Length header or the body is shorter than 4 bytes.
int osip_message_to_str2_route(osip_message_t *sip, char **dest, int skip_routes);
int osip_message_to_str2(osip_message_t *sip, char **dest);

// Adds `length` bytes from `data` as the message's last body; 0 or -1.
int osip_message_set_body2(osip_message_t *sip, const char *data, std::size_t length);
// The body's own copy of `length` bytes and a NUL; -1 for a missing body,
// data or body header list.
int osip_body_parse2(osip_body_t *body, const char *data, std::size_t length);

// Parses a NUL-ended SIP text into an empty message; 0 or -1. A body that does
// not parse leaves the message without it and still gives 0.
int osip_message_parse(osip_message_t *sip, const char *text);
// Parses `length` bytes that may hold NUL bytes; any body failure gives -1.
int osip_message_parse2(osip_message_t *sip, const char *data, std::size_t length);

// The stack's event for a parsed incoming message (the event owns it), to be
// given to osip_find_transaction_and_add_event(); nullptr without memory.
osip_event_t *osip_new_incoming_sipmessage(osip_message_t *sip);

} // namespace vorda::sip
