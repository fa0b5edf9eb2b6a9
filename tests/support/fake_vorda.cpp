// Stands in for the SIP daemon where a test checks what runs it: writes the
// daemon's start-up records through its own log writer, then waits for ever as
// the daemon does. Besides the daemon's options, which it ignores:
//   --fake-init-error   start-up fails ("App init error!")
//   --fake-bind-error   the SIP socket cannot be bound
//   --fake-spin         burns CPU instead of waiting
//   --fake-exit N       ends at once with status N
//   --fake-bind PORT    holds a UDP socket bound to 127.0.0.1:PORT
#include "vorda/runtime/klog.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>

int main(int argc, char **argv)
{
    std::string args;
    bool init_error = false, bind_error = false, spin = false;
    int bind_port = 0;
    for (int i = 1; i < argc; ++i) {
        args += std::string(" ") + argv[i];
        if (std::strcmp(argv[i], "--fake-init-error") == 0)
            init_error = true;
        else if (std::strcmp(argv[i], "--fake-bind-error") == 0)
            bind_error = true;
        else if (std::strcmp(argv[i], "--fake-spin") == 0)
            spin = true;
        else if (std::strcmp(argv[i], "--fake-exit") == 0 && i + 1 < argc)
            return std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--fake-bind") == 0 && i + 1 < argc)
            bind_port = std::atoi(argv[i + 1]);
    }
    if (bind_port > 0) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(bind_port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            return 1;
    }
    klog_print("fake_vorda.cpp", __LINE__, "main", "args:%s", args.c_str());
    if (init_error) {
        klog_print("main.cpp", __LINE__, "main", "App init error!");
    } else {
        klog_print("phone.cpp", __LINE__, "phone_create_socket", "%s:%d", "127.0.0.1", 5060);
        if (bind_error)
            klog_print("phone.cpp", __LINE__, "phone_create_socket",
                       "socket bind error:Address already in use");
    }
    volatile unsigned long turns = 0;
    while (spin)
        turns = turns + 1;
    for (;;)
        ::poll(nullptr, 0, -1);
}
