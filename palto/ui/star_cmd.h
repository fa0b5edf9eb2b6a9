// Keypad service codes ("*01" ...) and the vendor banner.
#pragma once

struct palto_struct;
struct star_command;

enum {
    VENDOR_SOURCE_MAX = 31,
};

// The context of the codes, kept in the UI record. 0, or -1.
int create_star_command(palto_struct *palto);
// 1 when `digits` equal a code (its action runs and its event is emitted), else 0.
int matching_star_cmd(star_command *context, const char *digits);
// 1 when `digits` begin with a code that takes a parameter, else 0.
int matching_star_cmd2(star_command *context, const char *digits);

// Handlers of the codes' events in "IDLE" and "AWAITING INPUT". 0.
int star_cmd_display_and_play_ip(void *palto, const char *event, const char *argument);
int star_cmd_display_and_play_num(void *palto, const char *event, const char *argument);
int star_cmd_start_set_lan_ip(void *palto, const char *event, const char *argument);
int star_cmd_start_set_pc_ip(void *palto, const char *event, const char *argument);
int star_cmd_net_reset(void *palto, const char *event, const char *argument);
int star_cmd_syscfg_reset(void *palto, const char *event, const char *argument);
int star_cmd_set_lan_ip(void *palto, const char *event, const char *argument);
int star_cmd_set_pc_ip(void *palto, const char *event, const char *argument);

// The vendor banner from VENDOR, centred on a 20-column line. 0, or -1 without VENDOR.
int set_vendor(palto_struct *palto);
