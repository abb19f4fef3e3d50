// State persistence: the state file (16-byte header + compact JSON body), save and load.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "router/router.hpp"
#include "router/state.hpp"

namespace kivr::persist {

inline constexpr std::uint32_t STATE_FILE_VERSION = 1;
inline constexpr std::uint64_t STATE_HEADER_LEN = 16;

// Shortest round-trip text of a finite float32, laid out as the state file writes it.
std::string format_f32(float x);

// The compact JSON body of a state (non-finite floats written as null).
std::string encode_router_state(const KivRouterState& state);

// The reader's error: message and 1-based line, byte column.
struct BodyError {
    std::string message;
    std::uint64_t line = 1;
    std::uint64_t column = 0;
    std::string text() const;  // message + " at line L column C"
};

class BodyDecodeError final : public std::exception {
public:
    explicit BodyDecodeError(BodyError e) : error_(std::move(e)), text_(error_.text()) {}
    const BodyError& error() const noexcept { return error_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    BodyError error_;
    std::string text_;
};

// Throws BodyDecodeError.
KivRouterState decode_router_state(std::string_view body);

// The path rules of save.
std::string temp_path_for(const std::string& path);

// The method bodies. Both throw UserError with the full Python-visible text ("save failed: ...",
// "load failed: ...", "no state to save; call build() first"); load changes `core` only on success.
void save(const router::RouterCore& core, const std::string& path);
void load(router::RouterCore& core, const std::string& path);

}  // namespace kivr::persist
