// Fixed-size text fields: every copy into one is cut to its size and ended.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies what fits of `text` into `dst` (`size` bytes with the terminator); the length kept.
inline std::size_t field_copy(char *dst, std::size_t size, std::string_view text)
{
    if (dst == nullptr || size == 0)
        return 0;
    std::size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n > 0)
        std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
    return n;
}

template <std::size_t N>
std::size_t field_copy(char (&dst)[N], std::string_view text)
{
    return field_copy(dst, N, text);
}

// A C text that may be null, as a view.
inline std::string_view field_text(const char *text)
{
    return text ? std::string_view(text) : std::string_view();
}
