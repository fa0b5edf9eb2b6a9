// A bare REGISTER and its digest credentials (RFC 2617, MD5), computed here
// and not by the code under test, for checking the registrars of the tests.
#pragma once

#include "tests/support/udp.h"
#include "vorda/runtime/md5.h"

#include <regex>
#include <string>

inline std::string md5_hex(const std::string &s)
{
    unsigned char d[MD5_DIGEST_LEN];
    MD5(s.data(), s.size(), d);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// The quoted parameter `name` of a challenge, "" when absent.
inline std::string challenge_param(const std::string &challenge, const std::string &name)
{
    std::smatch m;
    return std::regex_search(challenge, m, std::regex(name + "=\"([^\"]*)\"")) ? m[1].str() : "";
}

// The `header` line ("Authorization" or "Proxy-Authorization") answering the
// challenge in `answer` for a REGISTER to `uri`, with qop=auth when offered.
inline std::string digest_credentials(const std::string &header, const std::string &answer,
                                      const std::string &login, const std::string &password,
                                      const std::string &uri)
{
    const std::string realm = challenge_param(answer, "realm");
    const std::string nonce = challenge_param(answer, "nonce");
    const bool qop = answer.find("qop=\"auth\"") != std::string::npos;
    const std::string ha1 = md5_hex(login + ":" + realm + ":" + password);
    const std::string ha2 = md5_hex("REGISTER:" + uri);
    const std::string cnonce = "0a4f113b";
    const std::string response =
        md5_hex(qop ? ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2
                    : ha1 + ":" + nonce + ":" + ha2);
    std::string h = header + ": Digest username=\"" + login + "\", realm=\"" + realm +
                    "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", response=\"" + response +
                    "\", algorithm=MD5";
    if (qop)
        h += ", qop=auth, nc=00000001, cnonce=\"" + cnonce + "\"";
    return h + "\r\n";
}

// A request of number 1001 at 127.0.0.1 from `ua` to 127.0.0.1:port, number
// `cseq` on one Call-ID; `contact` "*" removes every binding, "" names `ua`;
// `expires` < 0 leaves the header out; `extra` are more header lines.
inline std::string sip_request(const udp_server &ua, int port, const std::string &method, int cseq,
                               int expires, const std::string &extra = "",
                               const std::string &contact = "")
{
    const std::string n = std::to_string(cseq);
    std::string r =
        method + " sip:127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " +
        ua.address() + ";branch=z9hG4bK" + std::to_string(port) + "r" + n + "\r\n" +
        "Max-Forwards: 70\r\n"
        "From: <sip:1001@127.0.0.1>;tag=3f1d\r\n"
        "To: <sip:1001@127.0.0.1>\r\n"
        "Call-ID: " +
        std::to_string(ua.port) + "@127.0.0.1\r\nCSeq: " + n + " " + method + "\r\n" +
        "Contact: " + (contact.empty() ? "<sip:1001@" + ua.address() + ">" : contact) + "\r\n";
    if (method == "SUBSCRIBE")
        r += "Event: message-summary\r\n";
    if (expires >= 0)
        r += "Expires: " + std::to_string(expires) + "\r\n";
    return r + extra + "Content-Length: 0\r\n\r\n";
}
