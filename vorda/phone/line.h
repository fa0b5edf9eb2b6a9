// A phone line: its calls, its UI channel and media gateway, and the numbers
// of its states and events.
#pragma once

#include "vorda/phone/call.h"
#include "vorda/phone/ct_session.h"
#include "vorda/runtime/klist.h"
#include "vorda/runtime/obj.h"
#include "vorda/runtime/state.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct alias;
struct group;
namespace vorda::sip {
struct osip_rfc3264;
}
struct mgcli;
struct media_gateway_info;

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

enum : std::size_t { LINE_HEADER_SIZE = 512, LINE_NAME_SIZE = 256 };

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
    ::mgcli *mgcli;              // none before the first connection
    media_gateway_info *mg_info; // the client's own description, gone with the client
    klist<call> pending;         // calls waiting to be answered and held calls
    klist<ct_session> ct_sessions;
    char header[LINE_HEADER_SIZE]; // new-UI header lines, sent with the next state
    int32_t t38;
    int32_t id; // 1-based
};

// 0, or -1 ("rfc3264 init error!") when the codec context cannot be made.
int line_init(line *l, group *parent);
// Ends the process when memory runs out.
line *line_create(group *parent);
// The group the line is in; nullptr for none.
group *line_group(line *l);
// Frees the calls, transfer sessions, gateway client and codec context. -1
// for none.
int line_destroy(line *l);

// The line machines: the default one and operation modes 1 to 5. Every line
// runs the one line_state_handle points to.
extern const state_handle default_line_state_handle;
extern const state_handle mode1_line_state_handle;
extern const state_handle mode2_line_state_handle;
extern const state_handle mode3_line_state_handle;
extern const state_handle mode4_line_state_handle;
extern const state_handle mode5_line_state_handle;
extern const state_handle *line_state_handle;
// Points line_state_handle at the machine of `mode` (1 to 5; anything else
// the default machine). Once, at start-up.
void line_select_state_handle(int mode);

// Posts *event to the line's machine; a klist_do visitor, so always 0.
int line_change_state(line *l, int *event);
// Posts one event to the line; what state_proc_event gives (0 accepted).
int line_post(line *l, line_event event);

// Timer callbacks (the argument is the line): each posts one event and ends.
int line_hook_on_timer(void *l);                    // lue_hook_on
int line_hook_off_timer(void *l);                   // lue_hook_off
int line_hook_flash_timer(void *l);                 // lue_hook_flash
int line_transfer_ex_timer(void *l);                // lue_transfer_ex
int line_ct_waiting_timeout(void *l);               // lne_ct_wt_timeout
int line_call_end_timeout_timer(void *l);           // lne_local_timeout
int line_incoming_call_noresponse_timeout(void *l); // lne_local_timeout
int lne_caller_drop_call_timer(void *l);            // lne_drop_call_timeout
int line_incoming_call_noanswer_forward(void *l);   // lne_noanswer_forward
// Cancels the line's pending call-end timer first; lne_local_timeout.
int lne_indication_tone_timer(void *l);

// List matchers over a group's lines (0 = the line matches, else 1).
// Idle: state 0 or 1, or DIAL with user-type 2.
int line_search_idle(const line *l, const void *unused);
// Idle (0 or 1) and its id is *id.
int line_search_default_and_idle(const line *l, const int *id);
int match_idle_line_by_id(const line *l, const int *id);
// State 0 or 2.
int line_search_error_idle(const line *l, const void *unused);
// Neither DIAL nor DIALING.
int line_search_notin_dial(const line *l, const void *unused);
// The current call's dialog matches `message` as server / as client.
int line_search_dialog_uas(const line *l, const osip_message_t *message);
int line_search_dialog_uac(const line *l, const osip_message_t *message);
// The line's current call has `tr` as its INVITE transaction.
int line_search_trans_cmp(const line *l, const osip_transaction_t *tr);
// Over a line's calls: the call uses the binding `c`.
int pending_call_contact_cmp(const call *c, const contact *binding);
// Over a line's calls: the call's dialog is the one the Replaces value
// `value` names: the same Call-ID, its local tag the value's to-tag, its
// remote tag the from-tag.
int line_search_replaces(const call *c, const char *value);
// klist_do visitor: keeps in *result the first line with the fewest pending
// calls; 0.
int line_search_min_pending(line *l, line **result);

// Texts of the state handlers; each stays valid until the next call of the
// same function. None for no call or line gives "".
// The dialog's remote display name, inside its first pair of quotes when it
// has one, at most 255 characters.
const char *call_get_display_name(const call *c);
// The user part of the dialog's remote URI.
const char *call_get_user_name(const call *c);
// The P-Asserted-Identity display name, else call_get_display_name.
const char *line_get_display_name(const line *l);
// The P-Asserted-Identity user, the Remote-Party-ID text or the remote URI's
// user of the current call; without a call in a dialog, the last number
// dialled.
const char *line_get_user_name(const line *l);
// The account index the user sees: mul-svr the account's i_id - 1, mul-num
// the binding's id + 1; -1 otherwise or when the call, account or binding is
// missing.
int get_line_id(const line *l);
// Multi-account modes only: "LINE%d <word> <text>" with get_line_id. 0, -1
// when nothing was sent.
int report_used_alias_state(line *l, const char *word, const char *text);
// The call record report "CDR <direction> [#<id>]<number> "<name>" <start>
// <duration>" into gs_buffer, outside fields made safe and the line cut to
// what palto reads; start and duration in seconds. Its length.
int build_cdr_1(const line *l, const char *direction, const char *number, const char *name,
                long start, long duration);

// The notifier of every line machine: in the new-UI dialect sends the STATE
// frame of the line's state with its header lines, which empties the
// header. 0.
int line_send_state(obj *o);

// New-UI header lines: `text` replaces the header, or is added at its end;
// both cut so that the header and its NUL fit its 512 bytes. 0, -1 for no
// line.
int line_header_set(line *l, const char *text);
int line_header_append(line *l, const char *text);
