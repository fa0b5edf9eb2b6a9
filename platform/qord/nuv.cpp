// nuv: stands in for the H.323 service. Waits until SIGTERM ends it.
//   --ignore-term   SIGTERM does not end it (only SIGKILL does)
//   --exit N        ends at once with status N
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv)
{
    bool ignore_term = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ignore-term") == 0) {
            ignore_term = true;
        } else if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) {
            return std::atoi(argv[++i]);
        } else {
            std::fputs("usage: nuv [--ignore-term] [--exit N]\n", stderr);
            return 2;
        }
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (ignore_term) {
        ::signal(SIGTERM, SIG_IGN);
        for (;;)
            ::pause();
    }
    ::sigprocmask(SIG_BLOCK, &term, nullptr);
    std::printf("nuv: running (pid %d)\n", ::getpid());
    std::fflush(stdout);
    int sig = 0;
    ::sigwait(&term, &sig);
    std::printf("nuv: SIGTERM (pid %d)\n", ::getpid());
    return 0;
}
