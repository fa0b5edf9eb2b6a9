// The tone-player stand-in seen from a test.
#include "tests/support/tezo.h"

#include "platform/root/phone_path.h"
#include "platform/standin/standin_ctl.h"

namespace {

// How long tezo_process::start() waits for the control socket's path to appear.
constexpr int START_WAIT_MS = 5000;

tezo_rec to_tezo_rec(const standin_rec &s)
{
    return {s.seq, s.ms, s.text};
}

} // namespace

std::string tezo_fifo_path()
{
    return phone_path("/tmp/tezoctl");
}

std::string tezo_ctl_path()
{
    return phone_path("/tmp/tezo.ctl");
}

std::string tezo_program()
{
    return std::string(PHONE_BUILD_DIR) + "/bin/tezo";
}

namespace tezo_ctl {

int ctl(const std::string &command, std::string *body, std::string *why, int timeout_ms)
{
    return standin_ctl_body(tezo_ctl_path(), command, timeout_ms, body, why);
}

int close_reader()
{
    return ctl("close");
}

int reopen()
{
    return ctl("open");
}

std::map<std::string, std::string> state()
{
    std::string body;
    // A failed request gives an empty map, so a test that looks up a key finds it missing rather
    // than getting an error.
    return ctl("state", &body) == 0 ? standin_pairs(body) : std::map<std::string, std::string>{};
}

std::vector<tezo_rec> log(long from)
{
    std::vector<tezo_rec> out;
    for (const standin_rec &r : standin_log_from(tezo_ctl_path(), from))
        out.push_back(to_tezo_rec(r));
    return out;
}

long mark()
{
    std::string body;
    // -1 means that the request failed; start() uses this to see whether the player answers. A
    // successful reply must begin with a number, or std::stol throws.
    return ctl("mark", &body) == 0 ? std::stol(body) : -1;
}

std::vector<std::string> commands(long from)
{
    std::vector<std::string> out;
    // Keeps the order of the log and cuts the 4 characters of "cmd ": "cmd stop" becomes "stop".
    // Records such as "unknown ..." or "reader closed" are left out.
    for (const tezo_rec &r : log(from))
        if (r.text.starts_with("cmd "))
            out.push_back(r.text.substr(4));
    return out;
}

bool wait(const std::string &regex, int ms, long from, tezo_rec *got)
{
    standin_rec r;
    // On failure *got keeps its old value, so look at it only after true.
    if (standin_wait(tezo_ctl_path(), regex, ms, from, &r) != 0)
        return false;
    if (got != nullptr)
        *got = to_tezo_rec(r);
    return true;
}

} // namespace tezo_ctl

// The player counts as started once its control socket exists and also answers a mark request, as
// the path alone does not show that anyone serves it. `args` follow the program's path in argv.
bool tezo_process::start(const std::string &log_path, std::string *why,
                         const std::vector<std::string> &args)
{
    std::vector<std::string> argv{tezo_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proc_.start(argv, log_path, why))
        return false;
    // The FIFO is made before the control socket.
    if (!wait_for_path(tezo_ctl_path(), START_WAIT_MS) || tezo_ctl::mark() < 0) {
        *why = "no control socket at " + tezo_ctl_path() + " (output " + log_path + ")";
        // A player that runs but does not answer is ended here, so that a failed start leaves no
        // process behind.
        proc_.stop();
        return false;
    }
    return true;
}
