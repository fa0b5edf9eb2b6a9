// Keypad service codes and the vendor banner. The codes' table and actions
// come with the service codes themselves: until then no digits match and
// their handlers do nothing.
#include "palto/ui/star_cmd.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/interim.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_text.h"
#include "platform/syscfg/syscfg.h"

#include <cstdio>

int create_star_command(palto_struct *)
{
    INTERIM_ONCE();
    return 0;
}

int matching_star_cmd(star_command *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int matching_star_cmd2(star_command *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int star_cmd_display_and_play_ip(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int star_cmd_display_and_play_num(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int star_cmd_start_set_lan_ip(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int star_cmd_start_set_pc_ip(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int star_cmd_net_reset(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int star_cmd_syscfg_reset(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int star_cmd_set_lan_ip(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int star_cmd_set_pc_ip(void *, const char *, const char *)
{
    INTERIM_ONCE();
    return 0;
}

int set_vendor(palto_struct *palto)
{
    const char *vendor = getsyscfg("VENDOR");
    if (!vendor || !vendor[0])
        return -1;
    char text[VENDOR_SOURCE_MAX + 1];
    std::snprintf(text, sizeof text, "%s", vendor);
    palto_centre_text(text, cal_text_len(palto, text), palto->banner, sizeof palto->banner);
    DLOG("vendor=[%s]", palto->banner);
    return 0;
}
