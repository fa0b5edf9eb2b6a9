// Datagrams as the transport holds them (malloc'd, so a wrapping may resize
// them), byte patterns to fill them, and a count of vorda's log records.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

struct heap_datagram {
    char *data;

    explicit heap_datagram(const std::string &s)
        : data(static_cast<char *>(std::malloc(s.size() + 1)))
    {
        std::memcpy(data, s.data(), s.size());
        data[s.size()] = '\0';
    }
    ~heap_datagram() { std::free(data); }
    heap_datagram(const heap_datagram &) = delete;
    heap_datagram &operator=(const heap_datagram &) = delete;

    std::string text(int n) const { return std::string(data, n); }
};

// `n` bytes that run through most byte values, NULs included.
inline std::string byte_pattern(std::size_t n, unsigned step = 7, unsigned start = 1)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(start + i * step);
    return s;
}

// How many KLOG records `log` holds: each puts its text on a tab-indented line.
inline int klog_records(const std::string &log)
{
    int n = 0;
    for (auto at = log.find("\n\t"); at != std::string::npos; at = log.find("\n\t", at + 1))
        ++n;
    return n;
}
