// VOS wrapping. The account look-up it needs comes with the accounts; until
// then nothing is wrapped or unwrapped.
#include "vorda/phone/vos.h"

#include "vorda/runtime/klog.h"

int vos_encrypt(char **, int)
{
    static bool said;
    if (!said) {
        said = true;
        KLOG("vos_encrypt: not built yet");
    }
    return -1;
}

void vos_decrypt(char **, int)
{
    static bool said;
    if (!said) {
        said = true;
        KLOG("vos_decrypt: not built yet");
    }
}
