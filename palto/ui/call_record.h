// Call records, missed calls and short messages.
#pragma once

struct palto_struct;

enum {
    CALL_INFO_TEXT_LEN = 64, // parse_cid_and_time's out, terminator included
};

void parse_cdr(palto_struct *palto, const char *record);
void add_miss_call(palto_struct *palto, int line);
void clear_miss_call(palto_struct *palto, int line);
// Call information of "OnUpdateCallInfo": "CONF(<a>,<b>)" gives "a b";
// "<number>,<name>,<seconds>" gives "name number" and sets the call seconds.
// `out` has CALL_INFO_TEXT_LEN bytes.
void parse_cid_and_time(palto_struct *palto, const char *text, char *out);
void handle_sms(palto_struct *palto, const char *text);
void send_sms(palto_struct *palto, const char *text);
void response_sms(palto_struct *palto, const char *text);
// 1 when line's message is unread (line 0: any line), else 0.
int have_new_sms(int line);
// "cdr_call_list_timeout" timer callback: posts the next queued call record.
int cdr_call_list_timeout(void *palto);
