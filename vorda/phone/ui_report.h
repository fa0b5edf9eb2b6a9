// The reports a line sends to its user interface, in the three dialects: one
// table of every report, and a typed sender for each report that carries
// text from outside (SIP peers, the dial string). Handlers send reports only
// through here, so that no outside text can end a report line early.
#pragma once

#include <cstddef>
#include <string>

struct line;

// palto keeps a line in 254 bytes, the report's NUL among them.
enum : std::size_t { UI_REPORT_LINE_MAX = 253 };

// Every report of the vocabulary; the table row of each has its text.
enum class ui_report : int {
    // Default dialect.
    RSIP,
    RSIP_N,
    SVRD,
    SVRD_N,
    AUTH,
    REAUTH,
    ERRID,
    LOGOUT,
    LOGOUT_DONE, // "logout"
    LOGIN_AGAIN, // "login"
    DIAL,
    DIAL_TONE,
    STOP_SOUND,
    BUSY_TONE,
    RINGBACK_TONE,
    IDLE,
    RING,
    INCOMING,
    INCOMING_ACCOUNT,
    DISPLAY,
    DISPLAY_CONNECTING,
    DISPLAY_CALL_END,
    DISPLAY_HOLDING,
    DISPLAY_NOT_REGISTERED,
    DISPLAY_LINE_ERROR,
    DISPLAY_LINE_BUSY,
    DISPLAY_VACANT_NUMBER,
    DISPLAY_NO_ANSWER,
    DISPLAY_PARTIAL_DIAL,
    DISPLAY_TRANSFER_FAILED,
    DISPLAY_HANGUP_FOR_BLNDXFR,
    DISPLAY_REFERING,
    DISPLAY_PRESS_ESC,
    CALLSTATE,
    CALLSTATE_TWO_PARTY,
    CONNECTED,
    CONF,
    CDR,
    CDR_ACCOUNT,
    HELD_CALL_TONE,
    MUSIC,
    RECONNECT_TONE,
    SCRI_PENDING,
    SCRI_PICK_UP,
    SCRI_CLEAR,
    LED_ON,
    LED_OFF,
    PEND,
    LINE_STATUS,
    LINE_P2P,
    LINEX_NOPEND,
    DTMF,
    DTMF_CODE,
    OB_DTMF_ON,
    OB_DTMF_OFF,
    T38,
    MWI_NONE,
    MWI_SOME,
    MWI_COUNT,
    LINE_MWI_NONE,
    LINE_MWI_SOME,
    LINE_MWI_COUNT,
    MSG,
    MSG_ACCOUNT,
    // Old-UI dialect.
    OLD_HANG_UP,
    OLD_REASON_CALLEND,
    OLD_REASON_LINEBUSY,
    OLD_FAIL,
    OLD_LOGIN,
    // New-UI dialect: the greeting, and the mode-5 blocks sent on their own.
    NEW_GREETING,
    BLOCK_CONNECTING,
    BLOCK_TRANSFERING,
    BLOCK_CALLEND,
    BLOCK_CDR,
    BLOCK_DIAL_HOLD,
    BLOCK_IDLE_HOLD,
    BLOCK_RETRIEVED,
    count
};

// The header lines that new-UI handlers write into the line's `header`,
// sent with the next STATE frame.
enum class ui_header : int {
    RESUMED,         // "number: %s\nname: %s\n"
    INCOMING,        // "nunmber: %s\nname: %s\n"
    DIALLED,         // "number: %s\n"
    HELD_NUMBER,     // "number: %s"
    ANSWERED,        // "number: %s\nname: %s\nduration: 0\n"
    CALL,            // "number: %s\nname: %s\nduration: %ld\n"
    CALL_NO_NEWLINE, // "number: %s\nname: %s\nduration: %ld"
    NOT_LOGIN,       // "reason: NOT LOGIN\n"
    TIME_OUT,        // "reason: TIME OUT\n"
    BUSY_TEXT,       // "%s\n"
    REASON,          // "reason: %s"
    REASON_LINE,     // "reason: %s\n"
    REASON_HOLD,     // "reason: hold\n"
    REASON_TRANSFER, // "reason: transfer\n"
    BLIND_TRANSFER,  // "message: HANGUP FOR BLIND TRANSFER\n"
    PENDING,         // "pending: %s\n", appended
    NO_PENDING,      // "pending: \n", appended
    count
};

// What a field of a report holds decides how outside text is made safe.
enum class ui_field : int {
    TEXT,           // control bytes become '?'
    WORD,           // numbers, users, ids: also blank , ( ) " become '?'
    CALLSTATE_NAME, // TEXT, and ',' becomes a blank
    CDR_NAME,       // TEXT, and '"' is written "\"/"
    BODY,           // CRLF and LF become CR, other control bytes '?'
};

struct ui_report_row {
    ui_report id;
    const char *format; // %s for a field, %d / %ld / %lu for a number
};
struct ui_header_row {
    ui_header id;
    const char *format;
    bool append; // else the writer starts the buffer afresh
};

extern const ui_report_row ui_report_array[];
extern const ui_header_row ui_header_array[];

// The row of a report or a header line.
const ui_report_row *ui_report_find(ui_report id);
const ui_header_row *ui_header_find(ui_header id);

// `text` made safe as a field of kind `kind` (nullptr counts as empty).
std::string ui_field_safe(ui_field kind, const char *text);

// Sends a report without fields, or one whose only fields are numbers
// ("RSIP%d", "rg%d", "DTMF %d", "LINE%d MWI%d": a and b in that order). 0,
// -1 when the row has outside fields (use its typed sender) or l is none.
int ui_report_send(line *l, ui_report id, long a = 0, long b = 0);

// Typed senders. `account` 0 is none, else the "#%d" line id of the
// multi-account modes. Each returns what line_ui_cmd does, -1 for no line.
int ui_report_incoming(line *l, int account, const char *number, const char *name);
int ui_report_display(line *l, const char *text);
int ui_report_connecting(line *l, const char *number);
int ui_report_callstate(line *l, const char *number, const char *name, long seconds);
int ui_report_callstate_two_party(line *l, const char *number, long seconds);
int ui_report_conf(line *l, const char *user_a, const char *user_b);
// Default dialect "CDR I|O ..."; new-UI dialect an INFO frame with "IN"/"OUT".
int ui_report_cdr(line *l, bool incoming, int account, const char *number, const char *name,
                  long start, long duration);
int ui_report_scri_pending(line *l, const char *number);
int ui_report_scri_pick_up(line *l, const char *number);
int ui_report_pend(line *l, int line_no, const char *number);
// "LINE%d %s %s": word "USED", "INCOMING" or "PENDING".
int ui_report_line_status(line *l, int line_no, const char *word, const char *number);
int ui_report_line_p2p(line *l, const char *word);
int ui_report_dtmf(line *l, const char *signal);
int ui_report_msg(line *l, int account, const char *sender, const char *id, const char *body);
// New-UI INFO frame of the registration state ("LOGIN").
int ui_report_register_state(line *l, const char *state);
// New-UI STATE frame of `state_name` and the line's header; sent with the
// frame's real length.
int ui_report_state(line *l, const char *state_name);
// The mode-5 blocks that carry outside text.
int ui_report_cdr_block(line *l, const char *direction, const char *number, const char *name,
                        unsigned long start, unsigned long duration);
int ui_report_retrieved_block(line *l, const char *number, const char *name,
                              unsigned long duration);

// Writes (or appends) one header line into l->header, cut to fit its 512
// bytes; the fields are made safe as header values. `number` of DIALLED is
// cut to 511 characters (127 in mode 2). 0, -1 for no line.
int ui_header_write(line *l, ui_header id, const char *a = nullptr, const char *b = nullptr,
                    long n = 0);
