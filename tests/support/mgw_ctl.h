// The media-gateway stand-in seen from a test: its control FIFO and its log,
// both in the state folder it was started with.
#pragma once

#include "tests/support/peer.h"

#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// One knob line into state/mgw.ctl, which mgw reads before its next request;
// false when the FIFO has no reader or takes less than the line.
inline bool mgw_knob(const std::string &state, const std::string &line)
{
    int fd = ::open((state + "/mgw.ctl").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string text = line + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The lines of state/mgw.log that hold `what`, in order.
inline std::vector<std::string> mgw_log_lines(const std::string &state, const std::string &what)
{
    std::vector<std::string> out;
    std::istringstream in(read_file(state + "/mgw.log"));
    for (std::string line; std::getline(in, line);)
        if (line.find(what) != std::string::npos)
            out.push_back(line);
    return out;
}

// The remote RTP endpoints ("a.b.c.d:port") that mgw's channels were set to,
// in order.
inline std::vector<std::string> mgw_remote_rtps(const std::string &state)
{
    static const std::regex remote(R"re("ev":"channel set".*"remote_rtp":"([^"]+)")re");
    std::vector<std::string> out;
    std::smatch m;
    for (const auto &line : mgw_log_lines(state, "\"channel set\""))
        if (std::regex_search(line, m, remote))
            out.push_back(m[1]);
    return out;
}
