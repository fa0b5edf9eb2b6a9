// "CCP/1.0" frames and the configuration source switch.
#include "vorda/phone/ccp.h"

#include "platform/syscfg/syscfg.h"
#include "vorda/runtime/options.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The values of gi_syscfg_type that getcfg() tells apart. The --envcfg and --syscfg rows in
// cmdline.cpp store the same 1 and 2, so both places must change together.
enum { SOURCE_ENVIRONMENT = 1, SOURCE_STORE = 2 };

// Passing a null pointer to %s is undefined, so each text goes through here first.
const char *or_empty(const char *text)
{
    return text != nullptr ? text : "";
}

} // namespace

int build_ccp_message(char *buffer, const char *kind, const char *body)
{
    return std::snprintf(buffer, CCP_MESSAGE_SIZE, "%s CCP/1.0\n%s\n", or_empty(kind),
                         or_empty(body));
}

int build_cdr(char *buffer, const char *direction, const char *number, const char *name, long start,
              long duration)
{
    char body[CCP_BODY_SIZE];
    std::snprintf(
        body, sizeof body,
        "info-type: CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %ld\nduration: %ld\n",
        or_empty(direction), or_empty(number), or_empty(name), start, duration);
    // A full body still fits the frame: 13 characters of heading, 255 of body and a newline make
    // 269 of 512.
    return build_ccp_message(buffer, "INFO", body);
}

int build_register_state(char *buffer, const char *state)
{
    char body[CCP_BODY_SIZE];
    std::snprintf(body, sizeof body, "info-type: REGISTER\nstate: %s\n", or_empty(state));
    return build_ccp_message(buffer, "INFO", body);
}

int build_state_message(char *buffer, const char *state, const char *headers)
{
    char body[CCP_STATE_BODY_SIZE];
    // Here a long body can be cut twice: 14 + 511 + 1 characters make 526, and the frame holds
    // 511.
    std::snprintf(body, sizeof body, "phone-state: %s\n%s\n", or_empty(state), or_empty(headers));
    return build_ccp_message(buffer, "STATE", body);
}

const char *getcfg(const char *key)
{
    switch (gi_syscfg_type) {
    case SOURCE_ENVIRONMENT:
        return std::getenv(key);
    case SOURCE_STORE:
        return getsyscfg(key);
    default:
        return nullptr;
    }
}
