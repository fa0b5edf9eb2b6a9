// The two response builders: every answer the phone sends, and the redirect
// of call forwarding.
#include "vorda/phone/response.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/builder.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/klog.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/sipmsg.h"

#include <cstdio>
#include <cstdlib>

using vorda::sip::get_reason;

// Status line and the headers every answer copies from its request.
static int response_start(osip_message_t **out, osip_message_t *request, phone *p, int status)
{
    // Builds into a local message and hands it out only when complete, so the caller's pointer is
    // untouched on failure.
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) {
        KLOG("sip message init error!");
        return -1;
    }
    // The message frees its version and reason phrase itself, so both must be heap copies, not
    // literals.
    osip_message_set_version(m, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m, status);
    osip_message_set_reason_phrase(m, osip_strdup(get_reason(status)));
    // Vias, Call-ID, CSeq and tags have to come back as they arrived, or the peer cannot match the
    // answer to its request. The first step that fails skips the rest, and the half-built message
    // is freed whole. Content-Length starts at 0, which holds until a caller adds a body.
    if (osip_to_clone(request->to, &m->to) != 0 || osip_from_clone(request->from, &m->from) != 0 ||
        osip_call_id_clone(request->call_id, &m->call_id) != 0 ||
        osip_cseq_clone(request->cseq, &m->cseq) != 0 || vorda::sip::vias_copy(request, m) != 0 ||
        builder_set_user_agent(m, p) != 0 || osip_message_set_content_length(m, "0") != 0 ||
        vorda::sip::record_routes_copy(request, m) != 0) {
        KLOG("sip message init error!");
        osip_message_free(m);
        return -1;
    }
    *out = m;
    return 0;
}

static void log_response(osip_message_t *m)
{
    char *text = nullptr;
    if (vorda::sip::osip_message_to_str(m, &text) == 0) {
        KLOG("Response msg:\n%s", text);
        osip_free(text);
    }
}

int build_response_msg(osip_message_t **msg_out, osip_message_t *request, phone *p, int status)
{
    KLOG("build response msg !!!!!!!!!!!!!!!!!!");
    if (!msg_out || !request || !p)
        return -1;
    if (request->to) {
        char *to = nullptr;
        if (osip_to_to_str(request->to, &to) == 0) {
            printf("\n\norg to: %s\n\n", to);
            osip_free(to);
        }
    }
    osip_message_t *m = nullptr;
    if (response_start(&m, request, p, status) != 0)
        return -1;
    // A failed route is only logged: the answer is still returned without it.
    if (set_route2(m, p, request) != 0)
        KLOG("set route fail!");
    log_response(m);
    *msg_out = m;
    return 0;
}

int build_3xx_msg(osip_message_t **msg_out, osip_message_t *request, alias *a, int status)
{
    phone *p = alias_phone(a);
    if (!msg_out || !request || !p)
        return -1;
    osip_message_t *m = nullptr;
    if (response_start(&m, request, p, status) != 0)
        return -1;
    // The formatted text is read back from gs_buffer, which other builder calls share, so nothing
    // may format in between. Forward number 200 at server "pbx" gives "<sip:200@pbx>".
    if (!builder_format("<sip:%s@%s>", a->s_forward_number.c_str(), a->s_server.c_str()) ||
        osip_message_set_contact(m, gs_buffer) != 0) {
        osip_message_free(m);
        return -1;
    }
    // The route comes from the account here, not from the request as in build_response_msg.
    set_route_by_alias(m, a);
    *msg_out = m;
    return 0;
}
