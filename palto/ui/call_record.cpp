// Call records become call-list entries of the web server, received messages
// its message boxes; the missed-call counters and message flags live in the
// store for the idle screen and the web pages.
#include "palto/ui/call_record.h"

#include "palto/runtime/app_timer.h"
#include "palto/runtime/dlog.h"
#include "palto/ui/dsp.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/lamps.h"
#include "palto/ui/multi_account.h"
#include "palto/ui/nuv_rules.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"
#include "palto/ui/web_post.h"
#include "platform/syscfg/syscfg.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Calls reach the web server's list by two routes. parse_cdr takes a finished record apart and
// posts it at once, counting it first if it was missed, while add_calllist_buf queues an entry in
// palto->call_list and a timer later posts the queue one entry per tick, oldest first. Incoming
// messages are split, screened, announced by tone and backlight, converted to plainer text and
// posted to the box of their line. Outgoing messages and notifications share one builder that
// turns local text into a single `vorda` command. In the line-prefixed modes a '#' and digit
// select the counter, flag or box; otherwise the totals without a line are used.
enum {
    SMS_BACKLIGHT_S = 30,
    LINE_KEY_LEN = 32,
};

static const char CALL_LIST_PATH[] = "/palto/calllist_add.xml";
static const char UNKNOWN_NUMBER[] = "<<unknown>>";
static const char NONE_TEXT[] = "NONE";

namespace {

// Lines travel as '#' and a digit in front of numbers in these modes.
bool line_prefixed(const palto_struct *palto)
{
    return is_mul_account() || palto->model == PALTO_MODEL_6407;
}

// The line digit of a "#<digit>" prefix; anything but 1-9 counts as line 1.
int prefix_line(char digit)
{
    return digit >= '1' && digit <= '9' ? digit - '0' : 1;
}

// Builds store keys and web paths from a format with one %d. The longest format used here,
// "/palto/msg%d_add.xml", has 18 characters besides the number, so even an 11-character int gives
// 29 and fits LINE_KEY_LEN with its terminator; a longer format would be cut.
std::string line_key(const char *format, int line)
{
    char key[LINE_KEY_LEN];
    std::snprintf(key, sizeof key, format, line);
    return key;
}

// An unsigned number, base by prefix ("0x", leading 0); a sign gives 0 rather
// than a wrapped value, and a number too large for 64 bits stops at the largest.
unsigned long long unsigned_number(const char *text)
{
    // Blanks go first because strtoull skips them itself and would then accept the sign that the
    // next check has to catch.
    while (*text == ' ')
        ++text;
    if (*text == '-' || *text == '+')
        return 0;
    return std::strtoull(text, nullptr, 0);
}

void post_call_record(const char *number, const char *name, unsigned long long start,
                      unsigned long long duration, const char *kind)
{
    std::string st = std::to_string(start), dt = std::to_string(duration);
    post_call(CALL_LIST_PATH, number, name, st.c_str(), dt.c_str(), kind);
}

} // namespace

// Reads "<direction> <number> "<name>" <start> <duration>". For example, `I 5551234 "Bob"
// 1700000000 42` gives number 5551234, name Bob, start 1700000000 and duration 42, posted as
// call_in. If the name is missing or its quote is never closed, start and duration stay 0, and an
// incoming record then counts as missed.
void parse_cdr(palto_struct *palto, const char *record)
{
    bool incoming = record[0] == 'I';
    const char *p = tail(record, 2);
    std::size_t n = std::strcspn(p, " ");
    std::string number(p, std::min<std::size_t>(n, CDR_NUMBER_MAX));
    // Moves on by the full length, not the capped one, so the cut-off end of a long number is not
    // searched for the name.
    p += n;

    // `vorda` writes a quote inside the name as quote and '/'; any other
    // quote ends the name.
    std::string name;
    unsigned long long start = 0, duration = 0;
    const char *q = std::strchr(p, '"');
    if (q != nullptr) {
        for (++q; *q != '\0'; ++q) {
            if (*q == '"' && q[1] != '/')
                break;
            name += *q;
            // Steps onto the '/' and the loop then passes it: `A"/B` becomes `A"B`.
            if (*q == '"')
                ++q;
        }
        if (*q == '"') {
            const char *fields = tail(q, 2);
            const char *blank = std::strchr(fields, ' ');
            if (blank != nullptr) {
                start = unsigned_number(fields);
                duration = unsigned_number(blank + 1);
            }
        }
    }
    DLOG("dir:%d name:[%s] num:[%s] start_time[%llu] duration[%llu]", incoming, name.c_str(),
         number.c_str(), start, duration);
    if (number == UNKNOWN_NUMBER)
        number.clear();

    bool prefixed = line_prefixed(palto);
    int line = 1;
    if (prefixed && !number.empty() && number[0] == '#') {
        line = prefix_line(number[1]);
        number = tail(number.c_str(), 2);
    }

    char kind[CALL_LIST_TEXT_LEN];
    const char *base;
    // A missed call is recognised by both times being 0, and the current time becomes its start.
    // An incoming record with a start but no duration is still call_in.
    if (incoming && start == 0 && duration == 0) {
        start = static_cast<unsigned long long>(std::time(nullptr));
        base = "missed_call";
        if (prefixed)
            add_miss_call(palto, line);
        else
            ++palto->missed_calls;
    } else if (incoming) {
        base = "call_in";
    } else {
        if (start == 0)
            start = static_cast<unsigned long long>(std::time(nullptr));
        base = "call_out";
    }
    // The line number is part of the kind in the prefixed modes, for example "missed_call2";
    // otherwise the kind stands bare.
    if (prefixed)
        std::snprintf(kind, sizeof kind, "%s%d", base, line);
    else
        std::snprintf(kind, sizeof kind, "%s", base);
    post_call_record(number.c_str(), name.c_str(), start, duration, kind);
}

// Raises the counter of the line up to PALTO_MISSED_PER_LINE_MAX and stores it. The total is then
// summed afresh from all lines, so it stays in step even when a counter is at its limit or the
// line is out of range and nothing was counted.
void add_miss_call(palto_struct *palto, int line)
{
    if (line >= 1 && line <= PALTO_LINES) {
        int &count = palto->missed_calls_line[line - 1];
        count = std::min(count + 1, static_cast<int>(PALTO_MISSED_PER_LINE_MAX));
        setsyscfg(line_key("L%d_MISS_CALL", line).c_str(), std::to_string(count).c_str());
    }
    int total = 0;
    for (int c : palto->missed_calls_line)
        total += c;
    palto->missed_calls = total;
}

// Takes the line's share off the total before the counter is zeroed: with 3 and 2 missed calls,
// clearing the first line leaves 2. The total is held at 0 or above.
void clear_miss_call(palto_struct *palto, int line)
{
    if (line < 1 || line > PALTO_LINES)
        return;
    int &count = palto->missed_calls_line[line - 1];
    palto->missed_calls = std::max(palto->missed_calls - count, 0);
    count = 0;
    setsyscfg(line_key("L%d_MISS_CALL", line).c_str(), "");
}

// Writes "<name> <number>" to `out`, which must hold CALL_INFO_TEXT_LEN bytes; longer text is cut.
// "5551234,Bob,75" gives "Bob 5551234" and sets call_seconds to 75, while "CONF(Bob,Ann)" gives
// "Bob Ann" and leaves call_seconds alone. Without a comma the first part is empty, so the text
// starts with a blank, and call_seconds becomes 0 in the plain form.
void parse_cid_and_time(palto_struct *palto, const char *text, char *out)
{
    std::string a, b;
    if (std::strncmp(text, "CONF", 4) == 0) {
        const char *p = tail(text, 5);
        std::size_t comma = std::strcspn(p, ",");
        a.assign(p, comma);
        if (p[comma] == ',') {
            const char *q = p + comma + 1;
            b.assign(q, std::strcspn(q, ")"));
        }
    } else {
        std::size_t comma = std::strcspn(text, ",");
        std::string number(text, comma);
        const char *seconds = "";
        if (text[comma] == ',') {
            const char *q = text + comma + 1;
            std::size_t next = std::strcspn(q, ",");
            a.assign(q, next);
            if (q[next] == ',')
                seconds = q + next + 1;
        }
        b = number;
        palto->call_seconds =
            static_cast<int>(std::min<unsigned long long>(unsigned_number(seconds), INT_MAX));
    }
    std::snprintf(out, CALL_INFO_TEXT_LEN, "%s %s", a.c_str(), b.c_str());
}

// Returns a shared text that the next call overwrites, so use or copy it first. Characters that
// XML reserves are replaced rather than escaped: "a<b & c" becomes "a(b * c".
const char *msg_format_conver(const char *text)
{
    static std::string converted;
    static const struct {
        const char *wide;
        char plain;
    } punctuation[] = {
        {"\xEF\xBC\x8C", ','}, {"\xEF\xBC\x9B", ';'},  {"\xEF\xBC\x9A", ':'},
        {"\xE3\x80\x82", '.'}, {"\xE2\x80\x98", '\''}, {"\xE2\x80\x99", '\''},
        {"\xE2\x80\x9C", '"'}, {"\xE2\x80\x9D", '"'},  {"\xEF\xBC\x88", '('},
        {"\xEF\xBC\x89", ')'},
    };
    converted.clear();
    for (const char *p = text; *p != '\0'; ++p) {
        char c = *p;
        if (c == '\r' || c == '\n') {
            // Writes a backslash and an 'n', not a line end. Two line-end characters in a row
            // count as one break, so "\r\n" gives one, but so does "\n\n".
            converted += "\\n";
            if (p[1] == '\r' || p[1] == '\n')
                ++p;
            continue;
        }
        if (c == '&')
            c = '*';
        else if (c == '<')
            c = '(';
        else if (c == '>')
            c = ')';
        bool wide = false;
        for (const auto &w : punctuation) {
            // Each wide form is three bytes long. strncmp stops at the end of the text, so a
            // cut-off sequence is not read past; the 2 added below and the loop's own step make up
            // the three.
            if (std::strncmp(p, w.wide, 3) == 0) {
                converted += w.plain;
                p += 2;
                wide = true;
                break;
            }
        }
        if (!wide)
            converted += c;
    }
    return converted.c_str();
}

int is_invalid_msg(const char *text)
{
    // "<?xml" and "<?XML" both begin with it.
    return std::strstr(text, "<?") != nullptr;
}

void handle_sms(palto_struct *palto, const char *text)
{
    int line = 0;
    const char *rest;
    if (line_prefixed(palto) && text[0] == '#') {
        line = prefix_line(text[1]);
        rest = tail(text, 3);
    } else {
        rest = tail(text, 1);
    }

    std::string sender = NONE_TEXT, mid = NONE_TEXT, message;
    const char *blank = std::strchr(rest, ' ');
    if (blank == nullptr) {
        message = rest;
    } else {
        sender.assign(rest, static_cast<std::size_t>(blank - rest));
        const char *second = std::strchr(blank + 1, ' ');
        if (second == nullptr) {
            // One blank: the word behind it is dropped, as the phone always did.
            message = sender;
        } else {
            mid.assign(blank + 1, static_cast<std::size_t>(second - blank - 1));
            message = second + 1;
        }
    }
    // Has to run before msg_format_conver, which turns '<' into '(' and would hide the mark. A
    // dropped message gives no tone, no backlight and no flag.
    if (is_invalid_msg(message.c_str())) {
        DLOG("message with XML from [%s]: dropped", sender.c_str());
        return;
    }

    if (palto->headset_in_use || palto->handfree || palto->hook) {
        dsp_play_tone(palto->dsp, DSP_TONE_STOP);
        dsp_play_tone(palto->dsp, INDICATION_TONE);
    } else {
        idle_gen_indication_tone(palto);
    }
    turn_on_backlight(palto, SMS_BACKLIGHT_S);

    const char *content = msg_format_conver(message.c_str());
    time_t now = std::time(nullptr);
    if (line >= 1 && line <= PALTO_LINES) {
        setsyscfg(line_key("L%d_SMS", line).c_str(), "1");
        post_sms(line_key("/palto/msg%d_add.xml", line).c_str(), "0", sender.c_str(), mid.c_str(),
                 now, content);
    } else if (line == 0) {
        post_sms("/palto/msg_add.xml", nullptr, sender.c_str(), mid.c_str(), now, content);
    }
}

namespace {

// "[#<line>]<number> <rest>" of a local process, after the blank behind its
// keyword, into a command for `vorda`: "<word> #<line><number><separator><rest>".
// Refused when a part holds a line end: it would be a second command.
void send_to_vorda(palto_struct *palto, const char *word, char separator, const char *text)
{
    if (text[0] == ' ')
        ++text;
    int line = 0;
    if (line_prefixed(palto) && text[0] == '#') {
        line = prefix_line(text[1]);
        text = tail(text, 3);
    }
    const char *blank = std::strchr(text, ' ');
    if (blank == nullptr) {
        DLOG("no blank after the number in [%s]: ignored", text);
        return;
    }
    if (std::strpbrk(text, "\r\n") != nullptr) {
        DLOG("%s with a line end: refused", word);
        return;
    }
    // With "MSG" and a line end as separator, " #2 5551234 Hello there" becomes "MSG #25551234", a
    // line end and "Hello there".
    std::string command = std::string(word) + " ";
    if (line > 0)
        command += "#" + std::to_string(line);
    command.append(text, static_cast<std::size_t>(blank - text));
    command += separator;
    command += blank + 1;
    nuvctrl_write(palto, command.data(), static_cast<int>(command.size()));
}

} // namespace

void send_sms(palto_struct *palto, const char *text)
{
    send_to_vorda(palto, "MSG", '\n', text);
}

void response_sms(palto_struct *palto, const char *text)
{
    send_to_vorda(palto, "NTF", ' ', text);
}

int have_new_sms(int line)
{
    auto unread = [](int n) {
        const char *v = getsyscfg(line_key("L%d_SMS", n).c_str());
        return v != nullptr && std::strcmp(v, "1") == 0;
    };
    if (line == 0) {
        for (int n = 1; n <= PALTO_LINES; ++n)
            if (unread(n))
                return 1;
        return 0;
    }
    return unread(line) ? 1 : 0;
}

// Copies the texts, cut to the entry's fields, so the caller keeps its own. The queue owns the
// entry until cdr_call_list_timeout frees it; if memory runs out, the call is logged as an error
// and not listed.
void add_calllist_buf(palto_struct *palto, const char *number, const char *name, const char *start,
                      const char *duration, const char *kind)
{
    auto *entry = static_cast<call_list_entry *>(std::calloc(1, sizeof(call_list_entry)));
    if (entry == nullptr) {
        LOGSYSERR();
        return;
    }
    std::snprintf(entry->number, sizeof entry->number, "%s", number);
    std::snprintf(entry->name, sizeof entry->name, "%s", name);
    std::snprintf(entry->start, sizeof entry->start, "%s", start);
    std::snprintf(entry->duration, sizeof entry->duration, "%s", duration);
    std::snprintf(entry->kind, sizeof entry->kind, "%s", kind);
    // Walks the links rather than the entries, so an empty queue needs no special case. calloc has
    // already set the new entry's `next` to null, which ends the list.
    call_list_entry **at = &palto->call_list;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = entry;
    start_cdr_add_calllist(palto);
}

// Restarts the wait with CALL_LIST_FIRST_MS on each new entry, even when the queue is already
// being worked off at CALL_LIST_NEXT_MS. Without a timer the entries just stay queued.
void start_cdr_add_calllist(palto_struct *palto)
{
    if (palto->call_list_timer == nullptr)
        return;
    stop_timer(palto->call_list_timer);
    palto->call_list_timer->interval_ms = CALL_LIST_FIRST_MS;
    start_timer(palto->call_list_timer, 1);
}

// Posts one entry per tick and starts the timer again, even after the last one; the following tick
// finds the queue empty and ends the chain by not restarting it.
int cdr_call_list_timeout(void *object)
{
    auto *palto = static_cast<palto_struct *>(object);
    call_list_entry *entry = palto->call_list;
    if (entry == nullptr) {
        DLOG("cdr_call_list time out, no call list");
        return 0;
    }
    DLOG("pc name=%s name=%s st=%s dt=%s ct=%s", entry->number, entry->name, entry->start,
         entry->duration, entry->kind);
    // Unlinked before the post, so the queue is already consistent while post_call runs. The entry
    // is freed only afterwards, since the post reads its fields.
    palto->call_list = entry->next;
    post_call(CALL_LIST_PATH, entry->number, entry->name, entry->start, entry->duration,
              entry->kind);
    std::free(entry);
    if (palto->call_list_timer != nullptr) {
        palto->call_list_timer->interval_ms = CALL_LIST_NEXT_MS;
        start_timer(palto->call_list_timer, 1);
    }
    return 0;
}
