// Listening unix sockets of the stand-ins.
#pragma once

#include <string>

// Binds the unix socket `fd` to `path` and listens, with the path appearing
// only once it listens: a client that finds the path is never refused, as it
// would be between a bind and a listen. The umask in force applies. 0, or -1
// with errno set (the path is then left as it was).
int phone_unix_listen(int fd, const std::string &path, int backlog);
