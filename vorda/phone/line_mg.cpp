// The media-gateway connection comes with the lines issue.
#include "vorda/phone/line_mg.h"

#include "vorda/runtime/klog.h"

int line_connect_mg(line *, ktimer *)
{
    KLOG_ONCE("line_connect_mg: not built yet");
    return 0;
}
