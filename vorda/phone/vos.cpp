// VOS wrapping. The account look-up it needs comes with the accounts; until
// then nothing is wrapped or unwrapped.
#include "vorda/phone/vos.h"

#include "vorda/runtime/klog.h"

int vos_encrypt(char **, int)
{
    KLOG_ONCE("vos_encrypt: not built yet");
    return -1;
}

void vos_decrypt(char **, int)
{
    KLOG_ONCE("vos_decrypt: not built yet");
}
