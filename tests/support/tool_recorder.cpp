// Stands in for an outside tool that palto starts (the gain tool, the log
// upload): appends its arguments and environment to "<its own path>.rec", one
// record per run, with the signals it finds ignored, and ends. It reads no environment itself, so
// it works when started with none.
#include <climits>
#include <csignal>
#include <cstdio>
#include <unistd.h>
#include <utility>

extern char **environ;

int main(int argc, char **argv)
{
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 5);
    if (n <= 0)
        return 1;
    std::snprintf(self + n, 5, ".rec");
    std::FILE *out = std::fopen(self, "a");
    if (out == nullptr)
        return 1;
    std::fputs("run\n", out);
    for (int i = 0; i < argc; ++i)
        std::fprintf(out, "arg %s\n", argv[i]);
    for (char **e = environ; *e; ++e)
        std::fprintf(out, "env %s\n", *e);
    // The actions the starter's own settings must not leak into the tool.
    for (auto [name, number] : {std::pair{"PIPE", SIGPIPE}, {"CHLD", SIGCHLD}}) {
        struct sigaction sa {};
        ::sigaction(number, nullptr, &sa);
        std::fprintf(out, "sig %s %s\n", name, sa.sa_handler == SIG_IGN ? "ignored" : "default");
    }
    std::fputs("end\n", out);
    return std::fclose(out) == 0 ? 0 : 1;
}
