// Clearing a call, the error screen after a refused number and the hang-up wait.
#include "palto/ui/release_state.h"

#include "palto/browser/browser.h"
#include "palto/runtime/app_timer.h"
#include "palto/ui/audio.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/dial_plan.h"
#include "palto/ui/dsp.h"
#include "palto/ui/hookflash.h"
#include "palto/ui/icon.h"
#include "palto/ui/idle_state.h"
#include "palto/ui/in_calling_state.h"
#include "palto/ui/incoming_call.h"
#include "palto/ui/lamps.h"
#include "palto/ui/mg_info.h"
#include "palto/ui/nuvctrl.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_init.h"
#include "palto/ui/service_ctl.h"
#include "palto/ui/ui_channel.h"
#include "platform/syscfg/syscfg.h"

#include <libintl.h>

// The table ends with the null row, which the extra element in its size is for. A new row needs
// RELEASE_CALL_ROWS raised with it. "OnIdle" goes to palto_clear_call here, so "hu" is sent from
// this screen even then.
const ui_event_handler release_call_state[RELEASE_CALL_ROWS + 1] = {
    {"OnDialOut", palto_start_dial},
    {"OnSKeyPress", skkey_press},
    {"OnIncomingCall", palto_handle_incoming_call},
    {"OnMenuKeyPress", palto_main_menu},
    {"OnTimedOut", palto_clear_call},
    {"OnIdle", palto_clear_call},
    {"OnDisplay", palto_display_text},
    {"OnAppDial", palto_app_dial},
    {nullptr, nullptr},
};

// palto_call_released loads this table. Putting the handset down or running out of time clears the
// call.
const ui_event_handler awaiting_hangup_state[AWAITING_HANGUP_ROWS + 1] = {
    {"OnHookFlashDown", palto_clear_call},
    {"OnSKeyPress", palto_handle_skkey},
    {"OnTimedOut", palto_clear_call},
    {nullptr, nullptr},
};

namespace {

// What both ways of clearing share; `tell_daemon` sends "hu".
void clear_call(palto_struct *palto, bool tell_daemon)
{
    // Stopped first, so that palto_no_input_timeout does not bring up its error screen after the
    // call is cleared.
    stop_timer(palto->no_input_timer);
    setsyscfg("CALL_STATE", "IDLE");
    palto->enable_prefix = 0;
    palto->no_dial_tone = 0;
    palto->in_calling = 0;
    palto->key_label_pending = 0;
    palto->auto_answered = 0;
    palto->prefix_num[0] = '\0';

    dsp_stop_music(palto->dsp);
    stop_timer(palto->dsp_report_timer);
    dsp_play_tone(palto->dsp, DSP_TONE_STOP);
    dsp_enable_dtmf(palto->dsp, 0);
    // Saves only a volume that was changed during the call; clearing the flag keeps the next
    // clearing from saving it again.
    if (palto->volume_changed) {
        save_volume_and_gray(palto);
        palto->volume_changed = 0;
    }

    palto_set_output(palto, "handset");
    speaker_icon(palto, 0);
    if (tell_daemon)
        nuvctrl_write(palto, "hu", 2);
    palto->handfree = 0;
    mute_off(palto);
    palto->status[0] = '\0';
    stop_timer(palto->volume_timer);

    change_channel(palto, PALTO_CHANNEL1);
    dsp_setfm(palto->dsp, 1);
    browser_close_if_it_opened(palto->browser);

    // The report depends on the flag, so it must go out before the flag is reset.
    if (palto->qos_log)
        send_rtp_qos(palto);
    palto->qos_log = 0;
    lurvin();
    dial_plan_buf_clearup();
}

void enter_release_call(palto_struct *palto, const char *message)
{
    // `message` is the untranslated text, which gettext uses as its look-up key; callers must not
    // translate it first.
    ui_client_display(&palto->client, gettext(message));
    dsp_play_tone(palto->dsp, DSP_TONE_BUSY);
    ui_client_load_state(&palto->client, RELEASE_CALL_STATE_NAME, release_call_state,
                         RELEASE_CALL_S);
}

} // namespace

int palto_clear_call(void *owner, const char *, const char *)
{
    auto *palto = static_cast<palto_struct *>(owner);
    // The clean-up comes before enter_idle, so the idle screen starts with the call's fields
    // already reset.
    clear_call(palto, true);
    enter_idle(palto, 0);
    return 0;
}

int idle_clear_call(void *owner, const char *, const char *)
{
    auto *palto = static_cast<palto_struct *>(owner);
    clear_call(palto, false);
    turn_off_all_line_led(palto);
    clear_dtmf_buf(palto->dsp);
    enter_idle(palto, 0);
    return 0;
}

void palto_call_released(palto_struct *palto)
{
    mute_off(palto);
    dsp_stop_music(palto->dsp);
    // With the handset up or the speaker on, the user still has to hang up, so the full clearing
    // waits for an event of awaiting_hangup_state. Otherwise it happens at once.
    if (palto->hook || palto->handfree)
        ui_client_load_state(&palto->client, AWAITING_HANGUP_STATE_NAME, awaiting_hangup_state,
                             AWAITING_HANGUP_S);
    else
        palto_clear_call(palto);
    turn_off_all_line_led(palto);
}

void palto_dial_err(palto_struct *palto, const char *message)
{
    // Without this the timer could fire later and replace `message` with its own text.
    stop_timer(palto->no_input_timer);
    enter_release_call(palto, message);
}

int palto_no_input_timeout(void *owner)
{
    auto *palto = static_cast<palto_struct *>(owner);
    stop_timer(palto->no_input_timer);
    enter_release_call(palto, "NOTHING INPUTED");
    return 0;
}

void mute_off(palto_struct *palto)
{
    dsp *d = palto->dsp;
    // Without a DSP there is no mute state to show, so the icon is left alone too.
    if (!d)
        return;
    if (d->muted) {
        // Cleared before the icon is drawn, because the icon takes its state from this field.
        d->muted = 0;
        mute_icon(palto, d->muted);
        dsp_mute(d, 0);
    }
    // Also reached when the mute was already off, so the icon is brought into line with the DSP in
    // either case.
    mute_icon(palto, d->muted);
}
