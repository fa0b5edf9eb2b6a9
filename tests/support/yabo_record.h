// A record as the phonebook server stores it: each field with its 16-bit
// length, low byte first.
#pragma once

#include <initializer_list>
#include <string>

inline std::string yabo_record(std::initializer_list<std::string> fields)
{
    std::string out;
    for (const auto &f : fields) {
        out.push_back(static_cast<char>(f.size() & 0xff));
        out.push_back(static_cast<char>(f.size() >> 8));
        out += f;
    }
    return out;
}
