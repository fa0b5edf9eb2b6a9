// A stand-in's event log.
#include "platform/standin/standin_log.h"

#include <cstdio>
#include <ctime>

long long standin_now_ms()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string standin_escape(std::string_view bytes)
{
    std::string out;
    // Unsigned, so that bytes from 0x80 up print as two hex digits rather than as a sign-extended
    // int.
    for (unsigned char c : bytes) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out;
}

bool standin_parse_rec(const std::string &line, standin_rec *rec)
{
    long seq = 0;
    long long ms = 0;
    int used = 0;
    // %n is not counted in sscanf's result. In "12 3400 ring" used is 8 and the byte before it is
    // the space; "12 3400ring" fails that test.
    if (std::sscanf(line.c_str(), "%ld %lld %n", &seq, &ms, &used) != 2 || used == 0 ||
        line[static_cast<std::size_t>(used) - 1] != ' ')
        return false;
    *rec = {seq, ms, line.substr(static_cast<std::size_t>(used))};
    return true;
}

long standin_log::add(const std::string &text)
{
    standin_rec r{next_++, standin_now_ms(), text};
    std::printf("%ld %lld %s\n", r.seq, r.ms, r.text.c_str());
    // Flushed per record, so a reader on a pipe sees it at once.
    std::fflush(stdout);
    recs_.push_back(std::move(r));
    if (recs_.size() > KEEP)
        recs_.pop_front();
    return recs_.back().seq;
}

std::string standin_log::lines_from(long from) const
{
    std::string out;
    for (const standin_rec &r : recs_)
        if (r.seq >= from)
            out += std::to_string(r.seq) + " " + std::to_string(r.ms) + " " + r.text + "\n";
    return out;
}

// The pointer holds only until add() drops that record.
const standin_rec *standin_log::find(const std::regex &re, long from) const
{
    for (const standin_rec &r : recs_)
        if (r.seq >= from && std::regex_search(r.text, re))
            return &r;
    return nullptr;
}
