// Transfer-session operations the line's list needs; the record comes later.
#include "vorda/phone/ct_session.h"

#include "vorda/runtime/klog.h"

int ct_session_destroy(ct_session *s)
{
    if (!s)
        return -1;
    KLOG_ONCE("ct_session_destroy: not built yet");
    return 0;
}
