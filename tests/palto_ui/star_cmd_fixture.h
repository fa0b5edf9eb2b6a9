// What both service-code test programs read back from the store.
#pragma once

#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"

#include <string>
#include <utility>

// The network settings the network reset stores.
inline constexpr std::pair<const char *, const char *> FACTORY_NETWORK[] = {
    {"DEFAULT_ROUTE", "192.168.0.254"}, {"ETH0_IPADDR", "192.168.0.1"}, {"ETH0_MODE", "FIXED"},
    {"ETH1_IPADDR", "192.168.5.1"},     {"ETH1_MODE", "FIXED"},
};
