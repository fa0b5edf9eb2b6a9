// The value of a Replaces header: the dialog it names.
#pragma once

#include <string>

struct sip_replaces {
    std::string call_id;
    std::string to_tag;   // the receiver's own tag in that dialog
    std::string from_tag; // the other end's tag
    bool early_only = false;
};

// Splits `value` ("call-id;to-tag=a;from-tag=b[;early-only]", parameters in
// any order, names without case, blanks around the parts): 0, or -1 when
// there is no Call-ID or either tag is missing.
int replaces_parse(const char *value, sip_replaces *out);
