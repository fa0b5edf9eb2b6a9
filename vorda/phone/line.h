// A phone line: its calls, its UI channel and media gateway, and the numbers
// of its states and events.
#pragma once

#include "vorda/phone/call.h"
#include "vorda/phone/ct_session.h"
#include "vorda/runtime/klist.h"
#include "vorda/runtime/obj.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct alias;
struct group;
namespace vorda::sip {
struct osip_rfc3264;
}
struct mgcli;
struct mg_info;

enum class line_state : int32_t {
    LS_IDLE = 0,
    LS_IDLE_IN_HELD = 1,
    LS_IDLE_ERROR = 2,
    LS_DIAL = 3,
    LS_DIAL_ERROR = 4,
    LS_DIALING = 5,
    LS_REMOTE_BUSY = 6,
    LS_REMOTE_RINGING = 7,
    LS_REMOTE_IN_PROG = 8,
    LS_CONNECTED = 9,
    LS_CALL_END = 10,
    LS_RINGING = 11,
    LS_HOLDING = 12,
    LS_HELD = 13,
    LS_CT_DIAL = 14,
    LS_CT_WAITING = 15,
    LS_CONF_WAITING = 16,
    LS_LOCAL_RINGING = 17,
    LS_LOCAL_CONF = 18,
    LS_LOGOUT = 19,
    LS_REFER = 20,
    LS_RETRIEVING = 21,
    LS_START_IN_PROGRESS = 22,
    LS_REGISTRY_FAILED = 23,
    LS_HELD_ON_DIALING = 24,
    LS_HELD_ON_REMOTE_RINGING = 25,
    LS_HW_FAIL = 26,
};

// "lue" events come from the user's side, "lne" from SIP and the line's timers.
enum class line_event : int32_t {
    lue_hook_on = 0,
    lue_hook_off = 1,
    lue_hook_flash = 2,
    lue_hold = 3,
    lue_transfer = 4,
    lue_transfer_ex = 5,
    lue_blind_transfer = 6,
    lue_input = 7,
    lue_conf = 8,
    lue_login = 10,
    lue_logout = 11,
    lue_t38 = 12,
    lue_dispatching_keep_hold = 13,
    lue_dispatching_keep_reject = 14,
    lue_dispatching_keep_wait = 15,
    lue_dispatching_drop_answer = 16,
    lue_dispatching_hold_answer = 17,
    lue_retrieve = 18,
    lue_dnd = 19,
    lue_hw_fail = 20,
    lue_hw_ok = 21,
    lne_timeout = 22,
    lne_refresh = 23,
    lne_connect = 24,
    lne_disconnect = 25,
    lne_call_in = 26,
    lne_call_end = 27,
    lne_remote_busy = 28,
    lne_remote_ringing = 31,
    lne_remote_in_prog = 32,
    lne_remote_answer = 33,
    lne_held = 36,
    lne_held_timer = 37,
    lne_retrieve = 38,
    lne_retrieve_fail = 39,
    lne_reinvite_fail = 40,
    lne_ct_wt_timeout = 41,
    lne_local_ring = 42,
    lne_local_timeout = 43,
    lne_success = 44,
    lne_fail = 45,
    lne_auth = 46,
    lne_reauth = 47,
    lne_errid = 48,
    lne_invite_fail = 49,
    lne_drop_call_timeout = 50,
    lne_registry_fail = 51,
    lne_noanswer_forward = 52,
};

// A state's name towards the user interface.
struct line_state_cmd {
    line_state state;
    const char *name;
};

// The named states, ended by a row whose state is -1.
extern const line_state_cmd line_state_cmd_array[];

// The UI name of `state`, "UNKNOWN" for a state without one.
const char *line_state_name(int32_t state);

enum : std::size_t { LINE_HEADER_SIZE = 512 };

struct line : obj {
    call *current_call;
    alias *current_alias; // account of the current call
    int32_t state;        // a line_state; moved only by the line machine
    int32_t transfer;     // 0 none, 1 transfer set up, 2 REFER conference asked
    int32_t ring_type;
    int32_t ui_fd; // -1 until the UI channel is open
    int32_t mg_fd; // watchdog connection, -1 when closed
    int32_t flash_hold;
    int32_t line_key; // 1..4 from the last "hf1".."hf4"; 0 none
    int32_t fail_code;
    vorda::sip::osip_rfc3264 *codec;
    std::string input;
    std::string number;
    std::string transfer_target;
    std::string mg_path;
    std::string ui_path; // empty: the console
    std::string ui_cli_path;
    std::string rpid_name;
    ::mgcli *mgcli; // none before the first connection
    ::mg_info *mg_info;
    klist<call> pending; // calls waiting to be answered and held calls
    klist<ct_session> ct_sessions;
    char header[LINE_HEADER_SIZE]; // new-UI header lines, sent with the next state
    int32_t t38;
    int32_t id; // 1-based
};

// 0, or -1 ("rfc3264 init error!") when the codec context cannot be made.
int line_init(line *l, group *parent);
// Ends the process when memory runs out.
line *line_create(group *parent);
// Frees the calls, transfer sessions and codec context. -1 for none.
int line_destroy(line *l);

// Posts *event to the line's machine; a klist_do visitor, so always 0.
int line_change_state(line *l, int *event);
// List matcher: 0 when the line's current call has `tr` as its INVITE
// transaction, else 1.
int line_search_trans_cmp(const line *l, const osip_transaction_t *tr);
