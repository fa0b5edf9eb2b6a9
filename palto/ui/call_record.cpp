// Call records and messages; until the call lists are posted, records are dropped.
#include "palto/ui/call_record.h"

#include "palto/runtime/interim.h"

void parse_cdr(palto_struct *, const char *)
{
    INTERIM_ONCE();
}

void add_miss_call(palto_struct *, int)
{
    INTERIM_ONCE();
}

void clear_miss_call(palto_struct *, int)
{
    INTERIM_ONCE();
}

void parse_cid_and_time(palto_struct *, const char *, char *out)
{
    INTERIM_ONCE();
    out[0] = '\0';
}

void handle_sms(palto_struct *, const char *)
{
    INTERIM_ONCE();
}

void send_sms(palto_struct *, const char *)
{
    INTERIM_ONCE();
}

void response_sms(palto_struct *, const char *)
{
    INTERIM_ONCE();
}

int have_new_sms(int)
{
    INTERIM_ONCE();
    return 0;
}

int cdr_call_list_timeout(void *)
{
    INTERIM_ONCE();
    return 0;
}
