// Platform root: where the phone's fixed absolute paths live on this host.
#pragma once

#include <string>
#include <string_view>

// The variable that moves every platform path under a folder of its own.
inline constexpr const char *PHONE_ROOT_ENV = "PHONE_ROOT";

// `path` under $PHONE_ROOT when that is set and non-empty, else `path` itself.
// Every fixed platform path of both daemons and their stand-ins goes through here.
std::string phone_path(std::string_view path);

// Makes the missing folders above `path` (not `path` itself), private to their
// owner: the platform's files hold passwords. 0, or -1 with errno set.
int phone_make_parent_dirs(const std::string &path);

// A stand-in run on a developer's host must not take the phone's own paths:
// true when PHONE_ROOT is set and non-empty, or when `on_host` (the phone
// itself, told by "--host"). Otherwise says so on stderr as `program`.
bool phone_root_given(const char *program, bool on_host);
