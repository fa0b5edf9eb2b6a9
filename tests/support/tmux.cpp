// tmux servers of tests.
#include "tests/support/tmux.h"

#include "tests/support/peer.h"

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

// Nothing can be escaped inside single quotes, so each quote in `s` closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quoted(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

bool tmux_server::start(const std::string &name, const std::string &command, int columns, int rows)
{
    auto found = find_program("tmux");
    if (!found)
        return false;
    // A socket of its own each time: an ended server may still be going away.
    static int serial = 0;
    // This prefix goes before each later command, so they all reach the same server. -f /dev/null
    // keeps the user's own tmux settings out of the test. `name` goes to the shell unquoted and
    // must hold no blanks or special characters.
    tmux_ = *found + " -u -L " + name + "-" + std::to_string(::getpid()) + "-" +
            std::to_string(++serial) + " -f /dev/null";
    started_ = run("new-session -d -x " + std::to_string(columns) + " -y " + std::to_string(rows) +
                   " " + shell_quoted(command)) == 0;
    return started_;
}

namespace {

// `pid` runs, and is no zombie waiting for its parent.
bool still_running(pid_t pid)
{
    // Signal 0 delivers nothing and only checks that the process can be signalled.
    if (::kill(pid, 0) != 0)
        return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter stands two places after the parenthesis that closes the program name. The
    // name may hold ")" itself, so the last one counts: "12 (a) b) Z 1" gives Z.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

} // namespace

void tmux_server::stop()
{
    if (!started_)
        return;
    std::vector<pid_t> panes;
    // The pane processes must be listed before kill-server, since afterwards there is no server
    // left to ask.
    std::istringstream listed(output("list-panes -a -F '#{pane_pid}'"));
    for (long pid; listed >> pid;)
        panes.push_back(static_cast<pid_t>(pid));
    run("kill-server");
    started_ = false;
    // What ran in the panes ends a moment after the server: waited for, so
    // that it writes nothing into a folder the test removes next.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // All panes share the one limit of 5 seconds; after it stop() returns even if a process still
    // runs.
    for (pid_t pid : panes)
        while (still_running(pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

int tmux_server::run(const std::string &args) const
{
    // The result is the wait status from std::system: 0 is success, but an exit code of 1 shows up
    // as 256 on Linux.
    return std::system((tmux_ + " " + args + " >/dev/null 2>&1").c_str());
}

std::string tmux_server::output(const std::string &args) const
{
    std::string text;
    // Error output is dropped, so a command that fails without printing gives "".
    FILE *p = ::popen((tmux_ + " " + args + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        text.append(buf, n);
    ::pclose(p);
    return text;
}

std::string tmux_server::pane_with(const std::string &what, const std::string &target, int ms) const
{
    const std::string capture =
        "capture-pane -p" + (target.empty() ? std::string() : " -t " + shell_quoted(target));
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string pane;
    // The pane is captured at least once, even with `ms` at 0. On a timeout the last capture is
    // returned, so the caller still has to look for `what` in it.
    do {
        pane = output(capture);
        if (pane.find(what) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return pane;
}
