// palto, the phone's user interface.
#include "palto/runtime/app.h"
#include "palto/ui/dial_plan.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_init.h"

#include <csignal>
#include <cstdlib>

int main(int argc, char **argv)
{
    std::signal(SIGCHLD, SIG_IGN);
    // A UI server or peer that goes away must not end the phone's screen.
    std::signal(SIGPIPE, SIG_IGN);
    app_init(argc, argv, nullptr, "palto");
    if (palto_sighup_init(&g_palto) < 0)
        return 0;
    create_dial_plan();
    if (palto_init(&g_palto) < 0)
        std::exit(0);
    app_run();
    return 0;
}
