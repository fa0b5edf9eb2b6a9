// The phone UI's one record: the owner of every screen handler, timer and
// socket callback of palto.
#pragma once

#include "palto/uiclient/ui_client.h"

#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>

struct app_timer;
struct browser;
struct dsp;
struct led;
struct star_command;
struct call_list_entry;

enum {
    PALTO_CALL_TIME_LEN = 16,
    PALTO_TEXT_LEN = 128,
    PALTO_SHORT_TEXT_LEN = 64,
    PALTO_STATUS_LEN = 256,
    PALTO_CALL_START_LEN = 40,
    PALTO_LINES = 4,
    PALTO_REPLY_ADDR_LEN = 128, // set before each receive
    PALTO_MISSED_PER_LINE_MAX = 30,
    PALTO_MODEL_6407 = 6407,
    PALTO_MODEL_DEFAULT = 0, // every model but 6407 behaves alike
    QOS_TEXT_LEN = 32,
};

// UI-server channels: the idle screens, a call's screens, the volume bar on top.
enum {
    PALTO_CHANNEL1 = 1,
    PALTO_CHANNEL2 = 2,
    PALTO_CHANNEL3 = 3,
};

// RTP statistics of the current call, gathered from the media gateway's reports.
struct qos_record {
    char source[QOS_TEXT_LEN];
    char remote_addr[QOS_TEXT_LEN];
    char local_addr[QOS_TEXT_LEN];
    char local_number[QOS_TEXT_LEN];
    char peer[QOS_TEXT_LEN];
    char start_time[QOS_TEXT_LEN];
    char duration[QOS_TEXT_LEN];
    char mac[QOS_TEXT_LEN];
    int threshold_exceeded;
    int32_t value1;
    int32_t value2;
    uint32_t expected_interval;
    uint32_t received;
    uint32_t jitter;
    int32_t value6;
    int32_t value7;
    int32_t value8;
    int reports;
    uint32_t worst_loss;
    int loss_alarms;
    uint32_t loss_sum;
    int jitter_alarms;
};

struct palto_struct {
    ui_client client; // first: handlers get the record itself as their owner

    // Sender and receiving socket of the last daemon report: commands go back there.
    sockaddr_un reply_addr;
    int reply_sock;
    int reply_addr_len;

    // Sender and receiving socket of the last media-gateway report.
    sockaddr_storage mg_addr;
    int mg_sock;
    int mg_addr_len;

    int channel;
    int hook_fd;
    int lcd_fd;
    int i_hf; // line of a waiting call the next off-hook retrieves; 0 none

    struct dsp *dsp; // none until the audio is opened

    app_timer *icon_flash_timer;
    app_timer *app_dial_timer;
    app_timer *star_cmd_timer;
    app_timer *prefix_dial_timer;
    app_timer *volume_timer;
    app_timer *hf_timer;
    app_timer *dsp_report_timer;
    app_timer *screen_saver_timer;
    app_timer *call_list_timer;
    app_timer *no_input_timer;
    app_timer *idle_tone_timer;

    int headset_in_use;
    int headset_plugged;
    int indication_tone_on;
    int conference;

    led *backlight_led;
    led *hold_led;
    led *speaker_led;
    led *message_led;
    led *mute_led;
    led *line_led[PALTO_LINES];
    led *headset_led;

    int current_line;
    uint32_t incoming_mask; // bit n: line n has an incoming or waiting call

    star_command *star_cmd;

    app_timer *dial_state_tone_timer;
    int dial_state_tone;

    char call_time[PALTO_CALL_TIME_LEN];
    char *peer_text;   // heap, replaced with each call
    char *spare_text;  // heap, PALTO_TEXT_LEN
    char *last_number; // heap, PALTO_TEXT_LEN: the redial key dials it
    char prefix_num[PALTO_SHORT_TEXT_LEN];
    char prefix_digits[PALTO_SHORT_TEXT_LEN];
    char caller_name[PALTO_TEXT_LEN];
    char caller_number[PALTO_TEXT_LEN];
    char title[PALTO_SHORT_TEXT_LEN];
    char banner[PALTO_SHORT_TEXT_LEN];
    char first_digit[PALTO_SHORT_TEXT_LEN];
    char dial_buf[PALTO_TEXT_LEN];
    char status[PALTO_STATUS_LEN];
    char call_star_buf[PALTO_TEXT_LEN];
    char idle_key_buf[PALTO_TEXT_LEN];
    char star_number[PALTO_TEXT_LEN];
    char call_start[PALTO_CALL_START_LEN];
    char netdown_text[PALTO_SHORT_TEXT_LEN];

    int network_up;
    int lcd_type; // 0, 1, 3, 4 or 5
    int handfree;
    int hook;
    int call_seconds;
    int time_zone;
    int peer_oob_dtmf;
    int missed_calls;
    int missed_calls_line[PALTO_LINES];
    int voice_mails[PALTO_LINES];
    int mwi;
    int volume_changed;
    int registered;
    int server_in_use; // 1 primary, 2 backup
    int pppoe_link;    // -1 none or not yet reported, 0 down, 1 up
    int audio_open;
    int cable_plugged;
    int app_dial;
    int dnd;
    int cid_hidden;
    int next_call_cid; // 2 show once, 3 hide once, 0 neither
    int star_input_state;
    int enable_prefix;
    int model;
    int logged_out;
    int logout_pending;
    int ui_active;
    int screen_saver_on;
    int screen_saver_armed;
    int qos_log;
    int hold_tone;
    int in_calling;
    int no_dial_tone;
    int reconnect;
    int volume_overlay;
    int line_used;
    int default_line_chosen;
    int auto_answered;
    int line_login[PALTO_LINES]; // 1 logged in, 0 no report, -1 logged out
    char key_label[PALTO_TEXT_LEN];
    int key_label_pending;
    int call_input_pending;
    char call_func_prefix[PALTO_SHORT_TEXT_LEN];
    char error_line[PALTO_TEXT_LEN];

    struct browser *browser;
    call_list_entry *call_list;

    qos_record qos;
};

// The one record of the process.
extern palto_struct g_palto;
