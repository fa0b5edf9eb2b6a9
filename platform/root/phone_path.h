// Platform root: where the phone's fixed absolute paths live on this host.
#pragma once

#include <string>
#include <string_view>

// The variable that moves every platform path under a folder of its own.
inline constexpr const char *PHONE_ROOT_ENV = "PHONE_ROOT";

// `path` under $PHONE_ROOT when that is set and non-empty, else `path` itself.
// Every fixed platform path of both daemons and their stand-ins goes through here.
std::string phone_path(std::string_view path);
