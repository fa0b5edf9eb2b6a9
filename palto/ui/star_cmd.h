// Keypad service codes ("*01" ...): their table, the matchers the idle,
// dialling and in-call states run on the typed digits, the codes' actions and
// the handlers of their events; and the vendor banner.
#pragma once

#include <cstddef>

struct palto_struct;
struct app_timer;

enum {
    VENDOR_SOURCE_MAX = 31,
    STAR_CMD_ROWS = 22,
    STAR_CODE_MAX = 63,     // a code, and the parameter keyed after one
    STAR_RESULT_LEN = 128,  // the shared result text of the codes
    STAR_IP_TEXT_LEN = 20,  // "%d.%d.%d.%d"
    STAR_FETCH_TRIES = 6,   // sends of a last-number request
    STAR_FETCH_MAX = 128,   // body bytes read of a last-number file
    STAR_TIMER_MS = 30000,  // "star_command_timeout": made with the context, never armed
    STAR_BEEP_MS = 200,     // the confirmation beep
    STAR_WIPE_BLOCK = 4096, // zeros written per write
    PBOOK_INDEX_MAX = 200,  // the phonebook's entries
    PBOOK_NUMBER_LEN = 128, // buffer of a looked-up phonebook number
};

// Star-input modes of the UI record: what the keys now type.
enum {
    STAR_INPUT_NONE = 0,
    STAR_INPUT_LAN_IP = 1,
    STAR_INPUT_PC_IP = 2,
    STAR_INPUT_PBOOK_INDEX = 3,
    STAR_INPUT_RESULT = 4, // a shown result is up
};

// The service daemon's FIFO and the configuration partitions the reset zeroes.
inline constexpr const char *STAR_FLASH_PARTS[] = {"/dev/fla5", "/dev/fla6", "/dev/fla7"};
inline constexpr const char *STAR_LAST_REC_URL = "http://127.0.0.1/pages/last_reccall.txt";
inline constexpr const char *STAR_LAST_MISSED_URL = "http://127.0.0.1/pages/last_miscall.txt";
inline constexpr const char *STAR_LAST_DIAL_URL = "http://127.0.0.1/pages/last_callout.txt";

struct star_command;

// A code's action: writes its result (the event's argument) into `result`.
using star_cmd_action = void (*)(star_command *context, char *result, std::size_t size);

// One row of STAR_CMD: the setting that may replace the code, the code, the
// UI event a match emits and the action whose result goes with it.
struct star_cmd_row {
    const char *key;
    const char *code;
    const char *event;
    star_cmd_action action;
};

// The 22 codes in their order, ended by an empty row.
extern const star_cmd_row STAR_CMD[STAR_CMD_ROWS + 1];

// The codes' context, kept in the UI record.
struct star_command {
    palto_struct *palto;
    app_timer *timer;
    char codes[STAR_CMD_ROWS][STAR_CODE_MAX + 1]; // in force: default or configured
};

// Creates the context with the configured codes and its timer into
// palto->star_cmd. 0, or -1 when it cannot be allocated.
int create_star_command(palto_struct *palto);
// Every code back to its default, then each configured one (reconfig_star_cmd).
void reload_star_cmd(star_command *context);
// The code of the row keyed `key` becomes `value` (leading blanks skipped),
// unless that is empty. 0, or -1 for no such row or an empty value.
int reconfig_star_cmd(star_command *context, const char *key, const char *value);

// 1 when `digits` equal a code (table order, first match): its action runs
// and its event is emitted with the result. 0 otherwise, also for empty digits.
int matching_star_cmd(star_command *context, const char *digits);
// 1 when `digits` begin with the code of the LAN address, PC address or
// phonebook row (in that order) and something follows: "SET_ETH0_IP",
// "SET_ETH1_IP" or "GET_PHONE_BOOK_NUM" is emitted with the rest. Else 0.
int matching_star_cmd2(star_command *context, const char *digits);
// The length of the code `digits` equal, 0 for empty digits, -1 for none. Runs nothing.
int matching_star_cmd_donot_event(star_command *context, const char *digits);

// The last number of `url` (a last-number file of the web server), cut at
// its first line end, into the shared result text: "0" when none came.
const char *httpc_get_num(const char *url);

// Handlers of the codes' events in "IDLE" and "AWAITING INPUT". 0.
int star_cmd_display_and_play_ip(void *palto, const char *event, const char *argument);
int star_cmd_display_and_play_num(void *palto, const char *event, const char *argument);
int star_cmd_start_set_lan_ip(void *palto, const char *event, const char *argument);
int star_cmd_start_set_pc_ip(void *palto, const char *event, const char *argument);
int star_cmd_start_get_pbook_num(void *palto, const char *event, const char *argument);
int star_cmd_net_reset(void *palto, const char *event, const char *argument);
int star_cmd_syscfg_reset(void *palto, const char *event, const char *argument);
int star_cmd_set_lan_ip(void *palto, const char *event, const char *argument);
int star_cmd_set_pc_ip(void *palto, const char *event, const char *argument);
int star_cmd_dial_num(void *palto, const char *event, const char *argument);
int star_cmd_get_pbook_num(void *palto, const char *event, const char *argument);

// The factory network settings, applied and saved. 0 or -1.
int reset_net_cfg(void);
// Zeroes the configuration partitions, each up to its size. 0, or -1 at the
// first failure. Refused (-1, logged) on a host without a platform root.
int wipe_syscfg(void);
// Asks the service daemon for a reboot ("start reboot" on its FIFO). 0, or
// -1 (logged). Refused on a host without a platform root.
int reboot_device(void);
// Wipes and, when that worked, reboots.
void reset_syscfg(void);

// The vendor banner from VENDOR, centred on a 20-column line. 0, or -1 without VENDOR.
int set_vendor(palto_struct *palto);
