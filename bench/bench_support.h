// What several benchmarks share.
#pragma once

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// The console report, keeping each benchmark's time by name for the ratios
// a program prints after its run (0 for one that did not run).
struct timing_reporter : benchmark::ConsoleReporter {
    std::map<std::string, double> real;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            real[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

// Code that logs on every pass (stderr, and the STUN codec's notes on stdout)
// writes into /dev/null while measured; the report goes out afterwards.
struct quiet_output {
    int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    int saved_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);

    quiet_output()
    {
        std::fflush(stdout);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~quiet_output()
    {
        std::fflush(stdout);
        ::dup2(saved_out, STDOUT_FILENO);
        ::dup2(saved_err, STDERR_FILENO);
        ::close(saved_out);
        ::close(saved_err);
    }
    quiet_output(const quiet_output &) = delete;
    quiet_output &operator=(const quiet_output &) = delete;
};

// Into a network namespace of its own with loopback up, once; "" when done.
inline const std::string &own_netns()
{
    static const std::string why = []() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0)
            return std::string("unshare: ") + std::strerror(errno);
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
        if (fd >= 0)
            ::close(fd);
        return up ? "" : std::string("loopback up: ") + std::strerror(errno);
    }();
    return why;
}

// Runs argv[0] (a path) with exactly `env`, its output into `log`.
inline pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                   const std::string &log)
{
    std::vector<char *> args, envp;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}
