// What the state-file reader must do with any body, as one routine that the fuzzer and the
// regression test both run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "router/state.hpp"

namespace kivr::fuzz {

// Decodes the body and applies the checks of load. For a state that passes, installs it as
// load does, runs every query, re-encodes it, adds a small batch of documents and re-encodes
// again. Refusals and internal faults are orderly outcomes; nullopt unless something the
// reader or the core must never do happened, else what happened. Crashes and sanitizer
// reports are left to the process.
std::optional<std::string> check_body(std::string_view body);

// The first field in which the two states differ, floats compared by their bits; nullopt
// when they are equal.
std::optional<std::string> state_difference(const KivRouterState& a, const KivRouterState& b);

// What is wrong with saving the state and reading the body back: a finite state must read back
// bit for bit and re-encode to the same bytes; one holding a NaN or an infinity must be refused
// by save, naming the first such value. nullopt when neither goes wrong.
std::optional<std::string> round_trip_problem(const KivRouterState& state);

}  // namespace kivr::fuzz
