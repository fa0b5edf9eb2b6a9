// Configuration store: the phone's settings, shared by every process of the phone.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Overrides the store's file, as given (tests, integrators).
inline constexpr const char *SYSCFG_DB_ENV = "SYSCFG_DB";
// Default file of the store, under the platform root.
inline constexpr const char *SYSCFG_DEFAULT_PATH = "/var/lib/phone/syscfg.db";
inline constexpr std::size_t SYSCFG_KEY_MAX = 128;

// The value of `key`, or nullptr when it is not set (the empty text is a value).
// The text belongs to the store and stays valid until the next call for the
// same key. A missing or unreadable store gives nullptr and is logged once.
const char *getsyscfg(const char *key);
// As getsyscfg, with the value's byte count in *length: a stored value may
// hold NUL bytes, which the text alone cannot show.
const char *getsyscfg_length(const char *key, std::size_t *length);

// Stores `value` under `key` and commits at once, so the next read of any
// process sees it. 0, or -1 (logged) for a refused key or a store failure.
int setsyscfg(const char *key, const char *value);

// Makes the stored values durable. 0 or -1.
int syscfg_save(void);

// Records a request to put changed settings into effect, for the platform. 0 or -1.
int syscfg_apply(void);

// Below: for the command-line tool and tests, not for the daemons.

using syscfg_pairs = std::vector<std::pair<std::string, std::string>>;

// Letters, digits, '_', '%' and '-' ("SIP_PROXY", "MAC0%-", "gray"), after an
// optional '@' that marks a system value ("@eth0_ip").
bool syscfg_key_valid(std::string_view key);

// The file the store uses now.
std::string syscfg_path(void);

// Removes `key`. 0 (also when it was not set) or -1.
int syscfg_unset(const char *key);

// Every key and value, ordered by key. 0 or -1.
int syscfg_list(syscfg_pairs &out);

// Stores all pairs in one transaction: all or none. 0 or -1.
int syscfg_set_many(const syscfg_pairs &pairs);

// How many apply requests were recorded; -1 on a store failure.
long syscfg_apply_count(void);
