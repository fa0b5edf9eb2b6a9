// Call record operations the line's lists need; the record itself comes later.
#include "vorda/phone/call.h"

#include "vorda/runtime/klog.h"

int call_destroy(call *c)
{
    if (!c)
        return -1;
    KLOG_ONCE("call_destroy: not built yet");
    return 0;
}

int call_cmp(const call *a, const call *b)
{
    return a == b ? 0 : 1;
}
