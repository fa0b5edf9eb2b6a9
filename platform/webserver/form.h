// CGI side of the form handlers: the posted body, its pairs and the answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct form_field {
    std::string name;
    std::string value;
};
using form_fields = std::vector<form_field>;

// The pairs of an application/x-www-form-urlencoded text, decoded.
form_fields form_decode(std::string_view body);
// The first value of `name`, or null.
const std::string *form_value(const form_fields &fields, std::string_view name);

// Reads the body of a POST from standard input: 0, or the HTTP status that
// refuses it (405 not a POST, 411 no length, 413 too large, 400 cut short).
int cgi_read_post(std::string *body);
// Writes the CGI answer on standard output: the status with its reason and a line of text.
void cgi_answer(int status, std::string_view text);
// The answer to a store's result: "OK" for 200, else `why`, which `handler` also logs.
void cgi_answer_stored(const char *handler, int status, const std::string &why);
// Writes a page for the phone's browser (`xml`, declaration included) as a 200 answer.
void cgi_answer_page(std::string_view xml);
