// Control of the phone's other programs: requests to the service daemon,
// signals by program name, the gain and log-upload tools, and the dotted
// addresses of the service codes.
#pragma once

#include <string>

enum {
    QORD_REQUEST_MAX = 127, // "start <name>\n" with its newline
    SERVICE_NAME_MAX = 31,
    PROC_CMDLINE_MAX = 127,
    PALTO_SEND_PATH_MAX = 107,
};

// "/tmp/qorctl" of the service daemon.
inline constexpr const char *QORD_FIFO = "/tmp/qorctl";
inline constexpr const char *CCP_FIFO = "/etc/ccpout";
inline constexpr const char *LURVIN_TOOL = "/usr/bin/lurvin";
inline constexpr const char *PUSHREC_TOOL = "/usr/bin/pushrec";

// Whether `name` may name a service or a program: [A-Za-z0-9_.-]{1,31}.
bool service_name_valid(const char *name);

// Opens the FIFO at `path` for writing without blocking. A symbolic link or
// anything but a FIFO is refused, so a planted file is never written. The
// descriptor, or -1 (logged).
int open_fifo_for_write(const char *path);

// Writes `text` and '\n' to the service daemon's FIFO in one write. `text`
// is "start NAME", "stop NAME" or "start reboot". 0, or -1 (logged) for a
// refused request, no FIFO, a path that is not a FIFO, or no reader.
int write_qord_fifo(const char *text);

// Sends `signal` to every process whose program name (first command-line
// word, after its last '/') is `name`; never to this process. With a
// platform root set, only to processes that run under the same root.
void killall(const char *name, int signal);

// Forks a child that runs `tool` with `argv` and `envp`; a failed exec ends
// the child with `fail_status`. The parent does not wait.
void start_tool(const std::string &tool, char *const argv[], char *const envp[], int fail_status);

// Starts the gain tool on the first call and on every third after it.
void lurvin(void);
// Starts the log upload "pushrec failover" with an empty environment.
void send_failover(void);

// Writes `len` bytes of `text` and '\n' to the FIFO at `path` without
// blocking. The bytes written, or -1 (logged).
int fifo_write(const char *path, const char *text, int len);
// fifo_write on "/etc/ccpout".
int ccpctrl_write(const char *text, int len);
// Sends `len` bytes to the unix datagram socket at `path` from a socket of
// its own. The bytes sent, or -1 (logged).
int palto_send_data(const char *path, const char *data, int len);

// A dotted IPv4 address with '.' or '*' as separators, four parts of 0-255;
// every '*' is rewritten as '.'. 0, or -1 (text left unchanged).
int is_ip_address(char *text);
// 1 when `text` holds exactly three separators ('.' or '*'), else 0.
int is_ipaddr(const char *text);
// Copies `src` into `dst` with '*' turned into '.'; writes no terminator.
void conver_ipaddr(const char *src, char *dst);
