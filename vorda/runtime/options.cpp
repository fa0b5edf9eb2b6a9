// Initial values of vorda's global settings.
#include "vorda/runtime/options.h"

// Every integer setting with its initial value, once: the definitions and
// options_set_defaults() both come from this list.
#define VORDA_INT_SETTINGS(X)                                                                      \
    X(gi_fast_crypt, 0)                                                                            \
    X(gi_rc4_crypt, 0)                                                                             \
    X(gi_et263_crypt, 0)                                                                           \
    X(gi_avs_crypt, 0)                                                                             \
    X(gi_n2c_crypt, 0)                                                                             \
    X(gi_vos_crypt, 0)                                                                             \
    X(gi_et263_crypt_t, 1)                                                                         \
    X(gi_et263_crypt_l, 40)                                                                        \
    X(gi_srv, 0)                                                                                   \
    X(gi_syscfg_type, 0)                                                                           \
    X(gi_old_ui, 0)                                                                                \
    X(gi_no_ui, 0)                                                                                 \
    X(gi_dispatch, 0)                                                                              \
    X(gi_dtmf_pt, 101)                                                                             \
    X(gi_outband_dtmf_type, 0)                                                                     \
    X(gi_pound_key_as_digit, 0)                                                                    \
    X(gi_omode, 0)                                                                                 \
    X(gi_is_waiting, 1)                                                                            \
    X(gi_invite_non_sdp, 1)                                                                        \
    X(gi_max_pending_call, 2)                                                                      \
    X(gi_ptime, -1)                                                                                \
    X(gi_set_ptime, -1)                                                                            \
    X(gi_lc_music_on_hold, 1)                                                                      \
    X(gi_dial_on_hold, 1)                                                                          \
    X(gi_auto_idle, 0)                                                                             \
    X(gi_early_media, 0)                                                                           \
    X(gi_pending_lbc, 0)                                                                           \
    X(gi_default_line, 0)                                                                          \
    X(gi_user_type, 0)                                                                             \
    X(gi_virtual_rb_tone, 0)                                                                       \
    X(gi_t38, 0)                                                                                   \
    X(gi_caller_drop_call_exp, 0)                                                                  \
    X(gi_pmode, 0)                                                                                 \
    X(gi_reg_send_star, 0)                                                                         \
    X(gi_register_retry_interval, 10)                                                              \
    X(gi_backup_svr, 0)                                                                            \
    X(gi_ignore_contact, 0)                                                                        \
    X(gi_mul_svr, 0)                                                                               \
    X(gi_mul_num, 0)                                                                               \
    X(gi_alias_codec, 0)                                                                           \
    X(gi_login_logout, 0)                                                                          \
    X(gi_reg_mode, 0)                                                                              \
    X(gi_exp_mode, 0)                                                                              \
    X(gi_link_test, 0)                                                                             \
    X(gi_ignore_reg_409, 0)                                                                        \
    X(gi_update_system_time, 0)                                                                    \
    X(gi_spam_filter, 0)                                                                           \
    X(gi_no_keepalive, 0)                                                                          \
    X(gi_tos, 0)                                                                                   \
    X(gi_disable_route_field, 0)                                                                   \
    X(gi_user_agent, 0)                                                                            \
    X(gi_p2p, 0)                                                                                   \
    X(gi_is_stun, 0)                                                                               \
    X(unanswer_exp, 180000)                                                                        \
    X(unanswer_fw_exp, 30000)                                                                      \
    X(keepalive_exp, 10)

// One row of the list becomes one definition: X(gi_dtmf_pt, 101) turns into int gi_dtmf_pt = 101;
// and satisfies the extern declaration in options.h. The rows carry no semicolon, so the macro
// body supplies it. The type is fixed here as int; a setting of another type, like the key text
// below, needs a definition and a reset line of its own.
#define VORDA_DEFINE_SETTING(name, initial) int name = initial;
// The initial values are constants, so the globals hold them before main and before the
// constructor of any static object runs. A new integer setting needs a row in the list and an
// extern line in options.h: without the row its users fail to link, without the extern line other
// files cannot name it. A second row for the same name fails to compile here as a redefinition.
VORDA_INT_SETTINGS(VORDA_DEFINE_SETTING)
#undef VORDA_DEFINE_SETTING

const char *gs_rc4_key = "";

// Overwrites the settings by plain assignment, so values that the command line or the
// configuration store put there are lost; call it before those are applied. It takes no lock and
// notifies nobody, so code that copied a setting earlier keeps the old value. The key pointer is
// only aimed back at the literal: the text it referred to is not freed here and stays with whoever
// set it.
void options_set_defaults(void)
{
// The same rows now expand to assignments: X(gi_ptime, -1) becomes gi_ptime = -1; with no type in
// front. With int there, as in the definition macro, each row would declare a local that hides the
// global, and the reset would have no effect outside this function.
#define VORDA_RESET_SETTING(name, initial) name = initial;
    // The rows cannot be replaced by a blanket zeroing, since several settings start elsewhere:
    // gi_ptime and gi_set_ptime return to -1, gi_is_waiting to 1, and unanswer_exp to 180000 ms,
    // which is three minutes.
    VORDA_INT_SETTINGS(VORDA_RESET_SETTING)
#undef VORDA_RESET_SETTING
    gs_rc4_key = "";
}
