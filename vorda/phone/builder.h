// What every SIP builder of the phone shares: the fixed header values, the
// Call-ID host, the Route and Contact setters, the Request-URI from a dialog
// and the binding of an account by its number.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>

struct alias;
struct contact;
struct group;
struct phone;

// The phone an account belongs to (account -> group -> phone).
phone *alias_phone(const alias *a);

// "SIP/2.0/UDP <contact address>;branch=z9hG4bK<random>" (with ";rport"
// before the branch when rport is 1); 0 or -1.
int builder_set_via(osip_message_t *message, phone *p, int rport);
// Max-Forwards from the phone; 0 or -1.
int builder_set_max_forwards(osip_message_t *message, phone *p);
// The phone's User-Agent text, else "QEN SIP"; 0 or -1.
int builder_set_user_agent(osip_message_t *message, phone *p);
// With the fast cipher on: header "MAC" with the store's "MAC0%-"; 0 or -1.
int builder_set_mac(osip_message_t *message);
// Adds a fresh random `tag` parameter to `from_or_to`; 0 or -1.
int builder_add_tag(osip_from_t *from_or_to);

// Sets the Call-ID's host to the phone's contact address without its port; 0.
int call_id_set_host(osip_call_id_t *call_id, phone *p);
// Route "<sip:outbound;lr>" at the front; 0 or -1 (see the log line).
int set_route_by_alias(osip_message_t *message, alias *a);
// The same for the account named by the message's From user, else by the
// Request-URI user of `request`; 0 or -1.
int set_route(osip_message_t *message, phone *p, osip_message_t *request);
// The same for the account named by the Request-URI user of `request` only.
int set_route2(osip_message_t *message, phone *p, osip_message_t *request);
// Contact "<sip:digits@contact address>" of the group's first account; 0 or -1.
int set_contact(osip_message_t *message, group *g);
// Contact of the account's default binding; 0.
int set_contact_by_alias(osip_message_t *message, alias *a);
// Request-URI from the dialog's remote contact (or remote URI); 0 or -1.
int request_fill_request_uri_from_dialog(alias *a, osip_message_t *request, osip_dialog_t *dialog);

// The dial digits of the account's first binding, or nullptr.
const char *get_dial_digits(const alias *a);
// The binding with these dial digits, else the first; nullptr without any.
contact *get_contact_by_dial_digits(const alias *a, const char *digits);

// Formats into gs_buffer; false (logged "value too long") when it does not fit.
[[gnu::format(printf, 1, 2)]] bool builder_format(const char *format, ...);
