// The browser's query helpers on what pages and their links carry: a query,
// a name and a value (NUL-separated in the input), in buffers of any size.
// What is set under a name is what deleting that name takes out.
#include "fuzz/fuzz_support.h"

#include "palto/browser/url.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string_view next_part(std::string_view &rest)
{
    std::size_t cut = rest.find('\0');
    std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    return part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    std::size_t room = in.take_byte();
    std::size_t value_room = in.take_byte() % 64 + 1;
    std::string_view rest = in.rest();
    std::string query(next_part(rest)), name(next_part(rest)), value(next_part(rest));

    // The text's own buffer, exactly as large as the page gave it room.
    std::vector<char> url(query.size() + room + 1);
    std::memcpy(url.data(), query.c_str(), query.size() + 1);
    std::vector<char> got(value_room);
    url_get_param(url.data(), name.c_str(), got.data(), got.size());

    std::vector<char> decoded(query.size() + 1);
    url_decode(query.c_str(), decoded.data());

    // A '?' starts the query of a link, so only the text after it is pairs.
    bool plain = !name.empty() && name.find_first_of("&=?") == std::string::npos &&
                 value.find_first_of("&?") == std::string::npos &&
                 query.find('?') == std::string::npos;
    if (url_add_param(url.data(), url.size(), name.c_str(), value.c_str()) == 0 && plain) {
        // Adding and deleting match the whole name: what was set is what the
        // delete takes out.
        std::vector<char> back(value.size() + 2, '\x01');
        url_del_param(url.data(), name.c_str(), back.data(), back.size());
        if (value != std::string(back.data(), strnlen(back.data(), back.size())))
            std::abort();
        fuzz_reached();
    }
    url_del_param(url.data(), name.c_str(), got.data(), got.size());
    url_del_param(url.data(), name.c_str(), nullptr, 0);
    strrncmp(url.data(), name.c_str(), static_cast<int>(in.take_byte()));
    return 0;
}
