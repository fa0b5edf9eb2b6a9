// Line record and the names of its states.
#include "vorda/phone/line.h"

#include "vorda/phone/group.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"

#include <cstdlib>
#include <new>

using enum line_state;

const line_state_cmd line_state_cmd_array[] = {
    {LS_START_IN_PROGRESS, "START-IN-PROGRESS"},
    {LS_REGISTRY_FAILED, "REGISTRY-FAIL"},
    {LS_IDLE, "IDLE"},
    {LS_IDLE_ERROR, "IDLE-ERROR"},
    {LS_DIAL, "DIAL"},
    {LS_DIAL_ERROR, "DIAL-ERROR"},
    {LS_DIALING, "DIALING"},
    {LS_REMOTE_BUSY, "REMOTE-BUSY"},
    {LS_REMOTE_RINGING, "REMOTE-RINGING"},
    {LS_REMOTE_IN_PROG, "REMOTE-IN-PROG"},
    {LS_CONNECTED, "CONNECTED"},
    {LS_CALL_END, "CALL-END"},
    {LS_RINGING, "RINGING"},
    {LS_RETRIEVING, "RETRIEVING"},
    {LS_HOLDING, "HOLDING"},
    {LS_HELD, "HELD"},
    {LS_CT_DIAL, "CT-DIAL"},
    {LS_CT_WAITING, "CT-WAITING"},
    {LS_CONF_WAITING, "CONF-WAITING"},
    {LS_LOCAL_RINGING, "CT-FAILED"},
    {LS_LOCAL_CONF, "LOCAL-CONF"},
    {LS_LOGOUT, "LOGOUT"},
    {static_cast<line_state>(-1), nullptr},
};

const char *line_state_name(int32_t state)
{
    for (const line_state_cmd *row = line_state_cmd_array; row->name; ++row)
        if (static_cast<int32_t>(row->state) == state)
            return row->name;
    return "UNKNOWN";
}

int line_init(line *l, group *parent)
{
    if (!l)
        return -1;
    *l = line{};
    obj_init_header<line, line_destroy>(l, "line", parent);
    bool new_ui_mode2 = gi_old_ui == 2 && gi_omode == 2;
    l->state = static_cast<int32_t>(new_ui_mode2 ? LS_START_IN_PROGRESS : LS_IDLE_ERROR);
    // 0 is a real descriptor (the console reads standard input).
    l->ui_fd = -1;
    l->mg_fd = -1;
    if (vorda::sip::osip_rfc3264_init(&l->codec) != 0) {
        KLOG("rfc3264 init error!");
        return -1;
    }
    klist_init(&l->pending, KLIST_UNSORTED, call_destroy, call_cmp);
    klist_init(&l->ct_sessions, KLIST_UNSORTED, ct_session_destroy, nullptr);
    return 0;
}

line *line_create(group *parent)
{
    auto *l = new (std::nothrow) line{};
    if (!l) {
        KLOG("line create, malloc fail! %m");
        KLOG("%s %s(): %d", __FILE__, __func__, __LINE__);
        std::exit(-1);
    }
    int rc = line_init(l, parent);
    l->magic = OBJ_MAGIC_HEAP;
    if (rc != 0) {
        line_destroy(l);
        return nullptr;
    }
    return l;
}

int line_destroy(line *l)
{
    if (!l)
        return -1;
    if (l->current_call)
        call_destroy(l->current_call);
    klist_destroy(&l->pending);
    klist_destroy(&l->ct_sessions);
    if (l->codec)
        vorda::sip::osip_rfc3264_free(l->codec);
    l->codec = nullptr;
    return obj_release(l);
}

// The line machines come with the lines issue.
int line_change_state(line *, int *)
{
    KLOG_ONCE("line_change_state: not built yet");
    return 0;
}

int line_search_trans_cmp(const line *l, const osip_transaction_t *tr)
{
    return l ? call_search_inv_trans_cmp(l->current_call, tr) : 1;
}
