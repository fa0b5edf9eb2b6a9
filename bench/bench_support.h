// What several benchmarks share.
#pragma once

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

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
