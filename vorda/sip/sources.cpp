// The default sources of randomness and time of the SIP builders.
#include "vorda/sip/sources.h"

#include <cstdlib>
#include <osip2/osip.h>
#include <sys/random.h>

namespace vorda::sip {

static unsigned stack_random(void)
{
    return osip_build_random_number();
}

static void kernel_random_bytes(void *out, std::size_t size)
{
    auto *p = static_cast<unsigned char *>(out);
    while (size > 0) {
        ssize_t n = ::getrandom(p, size, 0);
        if (n <= 0) {
            // Never short of bytes: the stack's generator fills what the kernel did not.
            for (; size > 0; --size)
                *p++ = static_cast<unsigned char>(osip_build_random_number());
            return;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

static time_t system_wall_clock(void)
{
    return ::time(nullptr);
}

static int system_set_wall_clock(time_t seconds)
{
    timespec ts{seconds, 0};
    return ::clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
}

unsigned (*sip_random)(void) = stack_random;
void (*sip_random_bytes)(void *, std::size_t) = kernel_random_bytes;
time_t (*sip_wall_clock)(void) = system_wall_clock;
int (*sip_set_wall_clock)(time_t) = system_set_wall_clock;

void sip_sources_reset(void)
{
    sip_random = stack_random;
    sip_random_bytes = kernel_random_bytes;
    sip_wall_clock = system_wall_clock;
    sip_set_wall_clock = system_set_wall_clock;
}

} // namespace vorda::sip
