// A line machine for tests: it records every event posted to a line and
// keeps the line in state 0. Point line_state_handle at it.
#pragma once

#include "vorda/phone/line.h"
#include "vorda/runtime/state.h"

#include <array>
#include <utility>
#include <vector>

inline std::vector<line_event> posted;

template <int E>
int record(obj *)
{
    posted.push_back(static_cast<line_event>(E));
    return 0;
}

template <int... E>
constexpr auto record_rows(std::integer_sequence<int, E...>)
{
    return std::array<state_op, sizeof...(E) + 1>{{{E, record<E>, 0}..., {0, nullptr, 0}}};
}
inline constexpr auto recording_ops = record_rows(std::make_integer_sequence<int, 53>{});
inline const state_entry recording_entries[] = {{0, recording_ops.data()}, {-1, nullptr}};
inline const state_handle recording_machine{recording_entries, nullptr};
