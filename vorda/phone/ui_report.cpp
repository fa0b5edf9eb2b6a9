// The report vocabulary towards the user interface and its typed senders.
#include "vorda/phone/ui_report.h"

#include "vorda/phone/ccp.h"
#include "vorda/phone/line.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/runtime/options.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

using enum ui_report;

// Rows are found by id, so their order is free, but the last row's null format ends the search and
// must stay last. compose understands %s, %d and %u, with an optional l, and fills texts and
// numbers from two separate lists. A sender must therefore pass its fields in the order of the %s
// and its numbers in the order of the numeric conversions, however the two kinds are mixed.
const ui_report_row ui_report_array[] = {
    {RSIP, "RSIP"},
    {RSIP_N, "RSIP%d"},
    {SVRD, "SVRD"},
    {SVRD_N, "SVRD%d"},
    {AUTH, "AUTH"},
    {REAUTH, "REAUTH"},
    {ERRID, "ERRID"},
    {LOGOUT, "LOGOUT"},
    {LOGOUT_DONE, "logout"},
    {LOGIN_AGAIN, "login"},
    {DIAL, "dial"},
    {DIAL_TONE, "dl"},
    {STOP_SOUND, "ss"},
    {BUSY_TONE, "bz"},
    {RINGBACK_TONE, "wt"},
    {IDLE, "idle"},
    {RING, "rg%d"},
    {INCOMING, "ci(%s,%s)"},
    {INCOMING_ACCOUNT, "ci(#%d%s,%s)"},
    {DISPLAY, "display %s"},
    {DISPLAY_CONNECTING, "display CONNECTING %s"},
    {DISPLAY_CALL_END, "display CALL END"},
    {DISPLAY_HOLDING, "display HOLDING"},
    {DISPLAY_NOT_REGISTERED, "display NOT REGISTERED"},
    {DISPLAY_LINE_ERROR, "display LINE ERROR"},
    {DISPLAY_LINE_BUSY, "display LINE BUSY"},
    {DISPLAY_VACANT_NUMBER, "display VACANT NUMBER"},
    {DISPLAY_NO_ANSWER, "display NO ANSWER"},
    {DISPLAY_PARTIAL_DIAL, "display PARTIAL DIAL"},
    {DISPLAY_TRANSFER_FAILED, "display TRANSFER FAILED"},
    {DISPLAY_HANGUP_FOR_BLNDXFR, "display HANGUP FOR BLNDXFR"},
    {DISPLAY_REFERING, "display REFERING"},
    {DISPLAY_PRESS_ESC, "display PRESS 'Esc' FOR UNATTENDED TRANSFER"},
    {CALLSTATE, "callstate %s,%s,%ld"},
    {CALLSTATE_TWO_PARTY, "callstate %s,,%ld"},
    {CONNECTED, "CONNECTED"},
    {CONF, "CONF(%s,%s)"},
    {CDR, "CDR %s %s \"%s\" %ld %ld"},
    {CDR_ACCOUNT, "CDR %s #%d%s \"%s\" %ld %ld"},
    {HELD_CALL_TONE, "lchold"},
    {MUSIC, "music"},
    {RECONNECT_TONE, "tonef5"},
    {SCRI_PENDING, "SCRI %s pending"},
    {SCRI_PICK_UP, "SCRI PICK UP TO RECONNECT %s"},
    {SCRI_CLEAR, "SCRI"},
    {LED_ON, "LED:ON"},
    {LED_OFF, "LED:OFF"},
    {PEND, "PEND%d%s"},
    {LINE_STATUS, "LINE%d %s %s"},
    {LINE_P2P, "LINE1 %s P2P"},
    {LINEX_NOPEND, "LINEX NOPEND"},
    {DTMF, "DTMF %s"},
    {DTMF_CODE, "DTMF %d"},
    {OB_DTMF_ON, "T_OB_DTMF 1"},
    {OB_DTMF_OFF, "T_OB_DTMF 0"},
    {T38, "T38"},
    {MWI_NONE, "MWI"},
    {MWI_SOME, "MWI1"},
    {MWI_COUNT, "MWI%d"},
    {LINE_MWI_NONE, "LINE%d MWI"},
    {LINE_MWI_SOME, "LINE%d MWI1"},
    {LINE_MWI_COUNT, "LINE%d MWI%d"},
    {MSG, "MSG %s %s %s"},
    {MSG_ACCOUNT, "MSG#%d %s %s %s"},
    {OLD_HANG_UP, "hu"},
    {OLD_REASON_CALLEND, "REASON CALLEND"},
    {OLD_REASON_LINEBUSY, "REASON LINEBUSY"},
    {OLD_FAIL, "FAIL"},
    {OLD_LOGIN, "LOGIN"},
    {NEW_GREETING, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"},
    {BLOCK_CONNECTING, "CONNECTING\nreason: call\n"},
    {BLOCK_TRANSFERING, "TRANSFERING\nmessage: HANGUP FOR BLIND TRANSFER\n"},
    {BLOCK_CALLEND, "CALLEND\n"},
    {BLOCK_CDR, "CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %lu\nduration: %lu\n"},
    {BLOCK_DIAL_HOLD, "DIAL\nreason: hold\n"},
    {BLOCK_IDLE_HOLD, "IDLE\nreason: hold\n"},
    {BLOCK_RETRIEVED, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %lu\n"},
    {ui_report::count, nullptr},
};

// The flag on a row makes its text go after what the line's header already holds; the other rows
// replace the header. As above, the null format ends the search.
const ui_header_row ui_header_array[] = {
    {ui_header::RESUMED, "number: %s\nname: %s\n", false},
    {ui_header::INCOMING, "nunmber: %s\nname: %s\n", false},
    {ui_header::DIALLED, "number: %s\n", false},
    {ui_header::HELD_NUMBER, "number: %s", false},
    {ui_header::ANSWERED, "number: %s\nname: %s\nduration: 0\n", false},
    {ui_header::CALL, "number: %s\nname: %s\nduration: %ld\n", false},
    {ui_header::CALL_NO_NEWLINE, "number: %s\nname: %s\nduration: %ld", false},
    {ui_header::NOT_LOGIN, "reason: NOT LOGIN\n", false},
    {ui_header::TIME_OUT, "reason: TIME OUT\n", false},
    {ui_header::BUSY_TEXT, "%s\n", false},
    {ui_header::REASON, "reason: %s", false},
    {ui_header::REASON_LINE, "reason: %s\n", false},
    {ui_header::REASON_HOLD, "reason: hold\n", false},
    {ui_header::REASON_TRANSFER, "reason: transfer\n", false},
    {ui_header::BLIND_TRANSFER, "message: HANGUP FOR BLIND TRANSFER\n", false},
    {ui_header::PENDING, "pending: %s\n", true},
    {ui_header::NO_PENDING, "pending: \n", true},
    {ui_header::count, nullptr, false},
};

namespace {

// Byte limits for the dialled number in a header; the smaller one applies when gi_omode is 2.
enum : std::size_t { DIALLED_MAX = 511, DIALLED_MAX_MODE2 = 127 };

// The values of gi_old_ui tested here. Any other value gets reports without the line limit, as the
// new UI does, but call records in the one-line form, as the default does.
enum { DIALECT_DEFAULT = 0, DIALECT_NEW_UI = 2 };

// A text on its way into a report, with the kind that picks its escaping. The pointer is borrowed
// until render has copied it, and null stands for an empty text.
struct field {
    ui_field kind;
    const char *text;
};

// The parameter is unsigned so that UTF-8 bytes from 0x80 up don't turn negative and count as
// below 0x20.
bool is_control(unsigned char ch)
{
    return ch < 0x20 || ch == 0x7f;
}

// Cuts at most to n bytes, never inside a UTF-8 sequence nor between the two
// bytes of a CDR name's escaped quote.
void cut_field(std::string &s, std::size_t n, ui_field kind)
{
    if (s.size() <= n)
        return;
    // s[n] is the first byte to be dropped; while it is a continuation byte the cut would split a
    // character, so it moves back. "aéb" cut to 2 finds the second byte of é at s[2], steps to 1
    // and leaves "a".
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    s.resize(n);
    // Every quote of an escaped name is followed by its '/'.
    if (kind == ui_field::CDR_NAME && !s.empty() && s.back() == '"')
        s.pop_back();
}

// The format with its %s replaced by `texts` and its numbers by `numbers`,
// both in order.
std::string compose(const char *format, const std::vector<std::string> &texts,
                    std::initializer_list<long> numbers)
{
    // Field text is appended and not scanned again, so a '%' in a caller's name comes out as it
    // is. A %s without a text left yields nothing, which render uses to measure the fixed part of
    // a format.
    std::string out;
    auto text = texts.begin();
    auto number = numbers.begin();
    for (const char *p = format; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        // Steps onto the conversion letter. The l needs no separate handling because every number
        // arrives as a long.
        ++p;
        bool is_long = *p == 'l';
        if (is_long)
            ++p;
        // Room for a 64-bit long: at most 20 characters with its sign, and the NUL.
        char digits[24];
        long value = number != numbers.end() ? *number : 0;
        switch (*p) {
        case 's':
            if (text != texts.end())
                out += *text++;
            break;
        case 'd':
            std::snprintf(digits, sizeof digits, "%ld", value);
            out += digits;
            ++number;
            break;
        case 'u':
            std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(value));
            out += digits;
            ++number;
            break;
        default: // the table has no other conversion
            out += '%';
            if (is_long)
                out += 'l';
            // With a '%' at the very end p stands on the NUL; stepping back lets the loop's own
            // increment land on it again and stop.
            if (*p)
                out += *p;
            else
                --p;
        }
    }
    return out;
}

// Largest per-field length that lets the fields share `budget` bytes, so
// that short fields (numbers) stay whole and long ones are cut.
std::size_t fair_cap(const std::vector<std::string> &texts, std::size_t budget)
{
    // Binary search for the largest cap whose clipped lengths still fit. Lengths 3, 10 and 20 with
    // a budget of 25 give 12, since 3 + 10 + 12 = 25, while 13 would need 26. If everything fits,
    // the result is the longest length and nothing is cut; a budget of 0 gives 0.
    std::size_t lo = 0;
    std::size_t hi = 0;
    for (const auto &t : texts)
        hi = std::max(hi, t.size());
    while (lo < hi) {
        // Rounded up, because lo = mid must make progress when hi is lo + 1.
        std::size_t mid = (lo + hi + 1) / 2;
        std::size_t sum = 0;
        for (const auto &t : texts)
            sum += std::min(t.size(), mid);
        if (sum <= budget)
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Escapes the fields first and cuts them afterwards, so the limit counts the bytes really sent,
// including those that escaping added. The cut touches fields alone: the fixed words, separators
// and numbers of the format stay whole.
std::string render(const char *format, std::initializer_list<field> fields,
                   std::initializer_list<long> numbers)
{
    std::vector<std::string> texts;
    for (const field &f : fields)
        texts.push_back(ui_field_safe(f.kind, f.text));
    if (gi_old_ui == DIALECT_DEFAULT) {
        // Length with the numbers filled in and the texts left empty.
        std::size_t fixed = compose(format, {}, numbers).size();
        std::size_t total = fixed;
        for (const auto &t : texts)
            total += t.size();
        if (total > UI_REPORT_LINE_MAX) {
            std::size_t budget = fixed < UI_REPORT_LINE_MAX ? UI_REPORT_LINE_MAX - fixed : 0;
            std::size_t cap = fair_cap(texts, budget);
            // Walks along with texts, which has one entry per field in the same order; cut_field
            // needs the kind to spot a split quote.
            auto kind = fields.begin();
            for (auto &t : texts)
                cut_field(t, cap, (kind++)->kind);
        }
    }
    return compose(format, texts, numbers);
}

// Common path of the senders that have text fields and a table format. -1 for a null line or an id
// without a row, otherwise the result of line_ui_cmd.
int emit(line *l, ui_report id, std::initializer_list<field> fields,
         std::initializer_list<long> numbers = {})
{
    const ui_report_row *row = ui_report_find(id);
    if (!l || !row)
        return -1;
    return line_ui_cmd(l, render(row->format, fields, numbers).c_str());
}

// The new UI takes words, the other dialects a single letter.
const char *cdr_direction(bool incoming)
{
    if (gi_old_ui == DIALECT_NEW_UI)
        return incoming ? "IN" : "OUT";
    return incoming ? "I" : "O";
}

} // namespace

// Null for an id without a row, which includes ui_report::count, as its row ends the loop before
// its id is compared.
const ui_report_row *ui_report_find(ui_report id)
{
    for (const ui_report_row *row = ui_report_array; row->format; ++row)
        if (row->id == id)
            return row;
    return nullptr;
}

const ui_header_row *ui_header_find(ui_header id)
{
    for (const ui_header_row *row = ui_header_array; row->format; ++row)
        if (row->id == id)
            return row;
    return nullptr;
}

// Makes a text fit the place it takes in a report, by replacing what would read as a separator or
// line end there. A WORD "a b,c" becomes "a?b?c". Bytes from 0x80 up pass unchanged. The result
// can be longer than the input only for a CDR_NAME, whose quotes take two bytes.
std::string ui_field_safe(ui_field kind, const char *text)
{
    std::string out;
    if (!text)
        return out;
    for (const char *p = text; *p; ++p) {
        auto ch = static_cast<unsigned char>(*p);
        // Tested before the control check, which would turn the line breaks into '?'. CR LF counts
        // as one break, so "a\r\n\nb" becomes "a\r\rb".
        if (kind == ui_field::BODY && (ch == '\r' || ch == '\n')) {
            // CR is palto's line break inside a message.
            if (ch == '\r' && p[1] == '\n')
                ++p;
            out += '\r';
        } else if (is_control(ch)) {
            out += '?';
        } else if (kind == ui_field::WORD && std::strchr(" ,()\"", ch)) {
            out += '?';
        } else if (kind == ui_field::CALLSTATE_NAME && ch == ',') {
            // Commas separate the parts of a callstate report, so one in the name would shift the
            // seconds after it.
            out += ' ';
        } else if (kind == ui_field::CDR_NAME && ch == '"') {
            out += "\"/";
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// For reports made of fixed text and numbers. A format with %s is refused with -1, as there is no
// text to fill it. Numbers the format doesn't use are ignored: LINE_MWI_COUNT with 2 and 5 gives
// "LINE2 MWI5", MWI_COUNT with the same pair "MWI2".
int ui_report_send(line *l, ui_report id, long a, long b)
{
    const ui_report_row *row = ui_report_find(id);
    if (!l || !row || std::strstr(row->format, "%s"))
        return -1;
    return line_ui_cmd(l, compose(row->format, {}, {a, b}).c_str());
}

// Account 0 picks the form without an account. Otherwise its digits stand directly before the
// number: account 2 and number 555 give "ci(#2555,".
int ui_report_incoming(line *l, int account, const char *number, const char *name)
{
    std::initializer_list<field> fields{{ui_field::WORD, number}, {ui_field::TEXT, name}};
    if (account == 0)
        return emit(l, INCOMING, fields);
    return emit(l, INCOMING_ACCOUNT, fields, {account});
}

int ui_report_display(line *l, const char *text)
{
    return emit(l, DISPLAY, {{ui_field::TEXT, text}});
}

int ui_report_connecting(line *l, const char *number)
{
    return emit(l, DISPLAY_CONNECTING, {{ui_field::TEXT, number}});
}

int ui_report_callstate(line *l, const char *number, const char *name, long seconds)
{
    return emit(l, CALLSTATE, {{ui_field::WORD, number}, {ui_field::CALLSTATE_NAME, name}},
                {seconds});
}

// The name's place stays empty between two commas, so the seconds remain the third part:
// "callstate 555,,30".
int ui_report_callstate_two_party(line *l, const char *number, long seconds)
{
    return emit(l, CALLSTATE_TWO_PARTY, {{ui_field::WORD, number}}, {seconds});
}

int ui_report_conf(line *l, const char *user_a, const char *user_b)
{
    return emit(l, CONF, {{ui_field::WORD, user_a}, {ui_field::WORD, user_b}});
}

// The new UI gets a frame from build_cdr, the other dialects one line from the table. In the frame
// the account is joined to the number as text, 2 and 555 becoming "#2555"; in the line the format
// does the same, which is why account comes first among the numbers.
int ui_report_cdr(line *l, bool incoming, int account, const char *number, const char *name,
                  long start, long duration)
{
    if (!l)
        return -1;
    if (gi_old_ui == DIALECT_NEW_UI) {
        // TEXT suffices here: it turns a newline into '?', and blanks or commas don't separate
        // anything in a frame of one field per line.
        std::string shown = ui_field_safe(ui_field::TEXT, number);
        if (account != 0)
            shown = "#" + std::to_string(account) + shown;
        char frame[CCP_MESSAGE_SIZE];
        build_cdr(frame, cdr_direction(incoming), shown.c_str(),
                  ui_field_safe(ui_field::TEXT, name).c_str(), start, duration);
        return line_ui_cmd(l, frame);
    }
    std::initializer_list<field> fields{{ui_field::WORD, cdr_direction(incoming)},
                                        {ui_field::WORD, number},
                                        {ui_field::CDR_NAME, name}};
    if (account == 0)
        return emit(l, CDR, fields, {start, duration});
    return emit(l, CDR_ACCOUNT, fields, {account, start, duration});
}

int ui_report_scri_pending(line *l, const char *number)
{
    return emit(l, SCRI_PENDING, {{ui_field::WORD, number}});
}

int ui_report_scri_pick_up(line *l, const char *number)
{
    return emit(l, SCRI_PICK_UP, {{ui_field::WORD, number}});
}

int ui_report_pend(line *l, int line_no, const char *number)
{
    return emit(l, PEND, {{ui_field::WORD, number}}, {line_no});
}

int ui_report_line_status(line *l, int line_no, const char *word, const char *number)
{
    return emit(l, LINE_STATUS, {{ui_field::WORD, word}, {ui_field::WORD, number}}, {line_no});
}

int ui_report_line_p2p(line *l, const char *word)
{
    return emit(l, LINE_P2P, {{ui_field::WORD, word}});
}

int ui_report_dtmf(line *l, const char *signal)
{
    return emit(l, DTMF, {{ui_field::WORD, signal}});
}

// Sender and id are words because blanks separate them; the body comes last and may keep its
// blanks, with its line breaks reduced to CR.
int ui_report_msg(line *l, int account, const char *sender, const char *id, const char *body)
{
    std::initializer_list<field> fields{
        {ui_field::WORD, sender}, {ui_field::WORD, id}, {ui_field::BODY, body}};
    if (account == 0)
        return emit(l, MSG, fields);
    return emit(l, MSG_ACCOUNT, fields, {account});
}

int ui_report_register_state(line *l, const char *state)
{
    if (!l)
        return -1;
    char frame[CCP_MESSAGE_SIZE];
    build_register_state(frame, ui_field_safe(ui_field::TEXT, state).c_str());
    return line_ui_cmd(l, frame);
}

// Sends the state together with the header gathered by ui_header_write, so the header has to be
// written before this call.
int ui_report_state(line *l, const char *state_name)
{
    if (!l)
        return -1;
    char frame[CCP_MESSAGE_SIZE];
    // The builder tells the length the frame would have had; the report is
    // what it holds.
    build_state_message(frame, state_name, l->header);
    // The header serves one report. It is emptied before the send, so it is gone even if that
    // fails, and the next state starts without old fields.
    l->header[0] = '\0';
    return line_ui_cmd(l, frame);
}

// The direction goes out as the caller gives it, without cdr_direction. The casts to long are
// undone by %lu in compose, so large values come out unchanged.
int ui_report_cdr_block(line *l, const char *direction, const char *number, const char *name,
                        unsigned long start, unsigned long duration)
{
    return emit(l, BLOCK_CDR,
                {{ui_field::TEXT, direction}, {ui_field::TEXT, number}, {ui_field::TEXT, name}},
                {static_cast<long>(start), static_cast<long>(duration)});
}

int ui_report_retrieved_block(line *l, const char *number, const char *name, unsigned long duration)
{
    return emit(l, BLOCK_RETRIEVED, {{ui_field::TEXT, number}, {ui_field::TEXT, name}},
                {static_cast<long>(duration)});
}

// Prepares header text for the next ui_report_state and sends nothing itself. Both texts and n are
// handed to compose whatever the row; those its format has no place for are ignored, and a null
// text becomes empty.
int ui_header_write(line *l, ui_header id, const char *a, const char *b, long n)
{
    const ui_header_row *row = ui_header_find(id);
    if (!l || !row)
        return -1;
    std::vector<std::string> texts{ui_field_safe(ui_field::TEXT, a),
                                   ui_field_safe(ui_field::TEXT, b)};
    // Cut before composing, so the newline that ends the header field is kept.
    if (id == ui_header::DIALLED)
        cut_field(texts[0], gi_omode == 2 ? DIALLED_MAX_MODE2 : DIALLED_MAX, ui_field::TEXT);
    std::string text = compose(row->format, texts, {n});
    return row->append ? line_header_append(l, text.c_str()) : line_header_set(l, text.c_str());
}
