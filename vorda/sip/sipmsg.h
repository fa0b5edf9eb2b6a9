// Helpers every SIP builder and sender shares that need only the message:
// reason phrases, random numbers as texts, Via and Record-Route copies, the
// next hop of a request and the dialog's remote tag.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>
#include <osip2/osip_dialog.h>

namespace vorda::sip {

struct reason_row {
    int code;
    const char *phrase; // nullptr ends the table
};
extern const reason_row g_reason_map[];

// The phrase of `code`, "Unknown" for a code without one.
const char *get_reason(int code);
// A new osip_malloc'd text: the unsigned decimal of one sip_random() number.
char *osip_call_id_new_random(void);
// `address` cut at its first ':' in a static 64-byte buffer (at most 63
// characters), valid until the next call.
const char *get_client_ip(const char *address);
// Appends copies of the request's Via (in order) to `message`; 0 or -1.
int vias_copy(osip_message_t *request, osip_message_t *message);
// Appends copies of the request's Record-Route (in order); 0 or -1.
int record_routes_copy(osip_message_t *request, osip_message_t *message);
// 0 when `text` holds exactly three characters that are '.' or '*', else -1.
int is_ipaddr(const char *text);
// The next hop of a request: host (osip_malloc'd, replacing *host_out) and
// port; strict routing rewrites the request. Untouched for a response. 0 or -1.
int sipmsg_get_destination(osip_message_t *message, char **host_out, int *port_out);
// Takes the To tag of a 2xx as the dialog's remote tag; 0.
int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *dialog, osip_message_t *response);
// Copies the dialog's route set into the request: reversed for a caller's
// dialog, in order for a callee's. 0, or -1 ("clone route error!").
int request_fill_route_from_dialog(osip_message_t *request, osip_dialog_t *dialog);

} // namespace vorda::sip
