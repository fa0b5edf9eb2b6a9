// The UI channel comes with the lines issue.
#include "vorda/phone/ui_channel.h"

#include "vorda/runtime/klog.h"

int line_connect_ui(line *, klist<ksock> *)
{
    KLOG_CHECKPOINT();
    KLOG_ONCE("line_connect_ui: not built yet");
    return -1;
}

int line_ui_cmd(line *, const char *)
{
    KLOG_ONCE("line_ui_cmd: not built yet");
    return 0;
}
