// Call records, missed calls and short messages.
#pragma once

struct palto_struct;

void parse_cdr(palto_struct *palto, const char *record);
void add_miss_call(palto_struct *palto, int line);
void clear_miss_call(palto_struct *palto, int line);
void handle_sms(palto_struct *palto, const char *text);
void send_sms(palto_struct *palto, const char *text);
void response_sms(palto_struct *palto, const char *text);
// 1 when line's message is unread (line 0: any line), else 0.
int have_new_sms(int line);
// "cdr_call_list_timeout" timer callback: posts the next queued call record.
int cdr_call_list_timeout(void *palto);
