// HTTP/1.0 client: one blocking request per connection, the answer read through a 1024-byte buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum : int { HTTPC_GET = 1, HTTPC_POST = 2 };

enum : std::size_t {
    HTTPC_HOST_SIZE = 128,
    HTTPC_PATH_SIZE = 128,
    HTTPC_ERROR_SIZE = 128,
    HTTPC_CONTENT_TYPE_SIZE = 64,
    HTTPC_REASON_SIZE = 128,
    HTTPC_RESPONSE_TYPE_SIZE = 128,
    HTTPC_BUFFER_SIZE = 1024,
};

// One name of a variable or header list with its first value. Values pushed
// again under the same name are kept behind it but never sent or found.
struct httpc_var {
    std::string name;
    std::string value;
    std::vector<std::string> later_values;
};
using httpc_var_list = std::vector<httpc_var>;

struct httpc_client {
    int socket = -1;
    int content_length = 0; // of the request body when sending, of the answer once read
    char server_host[HTTPC_HOST_SIZE] = {};
    uint16_t server_port = 0;
    httpc_var_list vars;
    httpc_var_list headers;
    int method = 0;
    char url_host[HTTPC_HOST_SIZE] = {};
    char url_path[HTTPC_PATH_SIZE] = {};
    uint16_t url_port = 0;
    char error[HTTPC_ERROR_SIZE] = {};
    char content_type[HTTPC_CONTENT_TYPE_SIZE] = {};
    std::string body; // the form-encoded variables, as long as they need
    int status = 0;
    int keep_headers = 0;
    int recv_pos = 0;
    int recv_count = 0;
    int response_read = 0;
    int end_of_stream = 0;
    char reason[HTTPC_REASON_SIZE] = {}; // the browser also writes its own messages here
    char response_type[HTTPC_RESPONSE_TYPE_SIZE] = {};
    char buffer[HTTPC_BUFFER_SIZE + 1] = {}; // one more for a terminator behind the data
    int redirects = 0;                       // followed for the current request
    int64_t deadline_ms = 0; // CLOCK_MONOTONIC end of every wait of a request; 0 none
    int length_known = 0;    // the answer declared its Content-Length
    int body_left = 0;       // bytes of a declared body not yet in the buffer
};

enum : int { HTTPC_HEADERS_MAX = 64 }; // kept per answer; later ones are dropped

// A client for `host` and `port`; null for a null host, port 0 or no memory. Connects later.
httpc_client *httpcOpenClient(const char *host, uint16_t port);
// Sends the byte "0" on an open connection, closes it, frees the client.
void httpcCloseClient(httpc_client *client);

// Starts a request: clears the previous answer and splits `url`. 0, or -1.
int httpcInitRequest(httpc_client *client, int method, const char *url);
// A form variable for the next request only; 0, or -1 without a name.
int httpcPushVar(httpc_client *client, const char *name, const char *value);
// A request header; 0, or -1 without a name.
int httpcAddHeader(httpc_client *client, const char *name, const char *value);
// Content type of the requests from now on; null removes it.
void httpcSetContentType(httpc_client *client, const char *type);

// Every wait of the following requests (connect, writes, reads) ends by
// `deadline_ms` on CLOCK_MONOTONIC, then fails; 0 gives each wait its own time.
void httpcSetDeadline(httpc_client *client, int64_t deadline_ms);

// Connects and writes the request: bytes written, or -1 with the error text set.
int httpcSendRequest(httpc_client *client);
// Reads the status line and headers, following same-server redirects: the
// status, 0 when already read for this request, or -1.
int httpcGetResponse(httpc_client *client, int keep_headers);
// Up to `n` body bytes at `*data` (inside the client's buffer): their number, 0 at the end, -1.
int httpcRecvResponse(httpc_client *client, const char **data, int n);
// Up to `n` body bytes copied into `buffer`: their number, 0 at the end, -1.
int httpcReadResponse(httpc_client *client, char *buffer, int n);

// First value of a kept header or cookie (name in any case), or null.
const char *httpcGetHeader(const httpc_client *client, const char *name);
// The unread part of the receive buffer, ended by a terminator.
const char *httpcGetContent(httpc_client *client);
// First value of a variable not sent yet, or null.
const char *httpcGetVar(const httpc_client *client, const char *name);
int httpcGetContentLength(const httpc_client *client);
const char *httpcGetContentType(const httpc_client *client);

// Splits a URL into host, port and path; 0, or -1 (null URL, bad port).
int httpcParseURL(const char *url, char (&host)[HTTPC_HOST_SIZE], uint16_t *port,
                  char (&path)[HTTPC_PATH_SIZE]);

void httpcFreeVars(httpc_client *client);
void httpcFreeHeaders(httpc_client *client);

// Appends "name=value" form-encoded to `buffer`, after "&" when it holds
// text already: the new length, or -1 without a name.
int _encode_contents(const char *name, const char *value, std::string &buffer);

// One read of at most `n` bytes after waiting 2 seconds for data: their
// number, 0 at the end of the stream or after the wait, -1.
int _http_net_read(int fd, char *buffer, int n);

// The receive buffer.
char *httpcProcessResponse(httpc_client *client);
// Adds every "name: value" line of `text` to the header list: how many, or -1.
int httpcParseHeaders(httpc_client *client, const char *text);
// Adds every pair of a form text ("a=1&b=x+y"), decoded, to the variable list: how many, or -1.
int httpcDecodeForm(httpc_client *client, const char *text);
// Prints "name=value" per entry, each later value of a name on a line of its own after it.
void httpcPrintList(const httpc_var_list &list, FILE *out);
