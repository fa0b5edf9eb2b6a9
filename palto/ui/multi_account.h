// The phone's multi-account modes and the per-line facts they show, and the
// message-lamp patterns.
#pragma once

struct palto_struct;

enum {
    VM_LED_BLINK_DEFAULT = 32,
    MISS_LED_BLINK_DEFAULT = 8,
    SMS_LED_BLINK_DEFAULT = 128,
};

// ENDPOINT_TYPE "SIP" with SIP_WORK_MODE "MSVR" (several servers) / "BSVR" (several numbers).
int is_mul_svr(void);
int is_mul_num(void);
// Either of the two.
int is_mul_account(void);
// 1 when line n (1 to 4) is logged in, else 0 (also for a line out of range).
int linex_login(const palto_struct *palto, int n);
// The message-lamp patterns: the setting's number when present and not empty.
int vm_led_blink(void);
int miss_led_blink(void);
int sms_led_blink(void);
