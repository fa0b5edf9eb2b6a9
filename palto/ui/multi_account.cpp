// Multi-account modes and the message-lamp patterns.
#include "palto/ui/multi_account.h"

#include "palto/ui/palto.h"
#include "platform/syscfg/syscfg.h"

#include <cstdlib>
#include <cstring>

namespace {

// Answers questions about the account mode, the line logins and the lamp patterns straight from
// the settings and the UI record, keeping nothing of its own.
bool sip_work_mode(const char *mode)
{
    const char *endpoint = getsyscfg("ENDPOINT_TYPE");
    if (!endpoint || std::strcmp(endpoint, "SIP") != 0)
        return false;
    const char *v = getsyscfg("SIP_WORK_MODE");
    return v && std::strcmp(v, mode) == 0;
}

int pattern(const char *key, int fallback)
{
    const char *v = getsyscfg(key);
    // The default serves an absent or empty setting; a "0" is kept as 0.
    return v && v[0] ? std::atoi(v) : fallback;
}

} // namespace

int is_mul_svr(void)
{
    return sip_work_mode("MSVR");
}

int is_mul_num(void)
{
    return sip_work_mode("BSVR");
}

int is_mul_account(void)
{
    return is_mul_svr() || is_mul_num();
}

int linex_login(const palto_struct *palto, int n)
{
    if (n < 1 || n > PALTO_LINES)
        return 0;
    // Both 0 and the -1 that marks a logged-out line count as not logged in.
    return palto->line_login[n - 1] > 0;
}

int vm_led_blink(void)
{
    return pattern("VM_LED_BLINK", VM_LED_BLINK_DEFAULT);
}

int miss_led_blink(void)
{
    return pattern("MISS_LED_BLINK", MISS_LED_BLINK_DEFAULT);
}

int sms_led_blink(void)
{
    return pattern("SMS_LED_BLINK", SMS_LED_BLINK_DEFAULT);
}
