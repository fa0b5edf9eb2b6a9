// Call records, missed calls and short messages.
#pragma once

struct palto_struct;

enum {
    CALL_INFO_TEXT_LEN = 64, // parse_cid_and_time's out, terminator included
    CALL_LIST_TEXT_LEN = 32, // each text of a queued call-list record
    CDR_NUMBER_MAX = 127,
    CALL_LIST_FIRST_MS = 1000,
    CALL_LIST_NEXT_MS = 100,
};

// A call-list entry waiting to be posted.
struct call_list_entry {
    char number[CALL_LIST_TEXT_LEN];
    char name[CALL_LIST_TEXT_LEN];
    char start[CALL_LIST_TEXT_LEN];
    char duration[CALL_LIST_TEXT_LEN];
    char kind[CALL_LIST_TEXT_LEN];
    call_list_entry *next;
};

// The text after "CDR ": I|O, the number, the quoted name, start and duration.
// Posts the call-list entry; a missed call counts.
void parse_cdr(palto_struct *palto, const char *record);
void add_miss_call(palto_struct *palto, int line);
void clear_miss_call(palto_struct *palto, int line);
// Call information of "OnUpdateCallInfo": "CONF(<a>,<b>)" gives "a b";
// "<number>,<name>,<seconds>" gives "name number" and sets the call seconds.
// `out` has CALL_INFO_TEXT_LEN bytes.
void parse_cid_and_time(palto_struct *palto, const char *text, char *out);
// The texts after "MSG" (a received message), "SMS" (a message to send) and
// "NTF" (a read notice to send).
void handle_sms(palto_struct *palto, const char *text);
void send_sms(palto_struct *palto, const char *text);
void response_sms(palto_struct *palto, const char *text);
// 1 when line's message is unread (line 0: any line), else 0.
int have_new_sms(int line);
// A message as the web server's boxes keep it: line ends as "\n", '&' '<' '>'
// and wide punctuation turned into plain characters. Valid until the next call.
const char *msg_format_conver(const char *text);
// 1 when the message holds XML ("<?"), which is dropped.
int is_invalid_msg(const char *text);
// Queues a call-list entry (each text cut to 31 characters) for the timer to post.
void add_calllist_buf(palto_struct *palto, const char *number, const char *name, const char *start,
                      const char *duration, const char *kind);
void start_cdr_add_calllist(palto_struct *palto);
// "cdr_call_list_timeout" timer callback: posts the next queued call record.
int cdr_call_list_timeout(void *palto);
