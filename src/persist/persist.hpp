// State persistence: the state file (16-byte header + compact JSON body), save and load.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "router/router.hpp"
#include "router/state.hpp"

namespace kivr::persist {

inline constexpr std::uint32_t STATE_FILE_VERSION = 1;
inline constexpr std::uint64_t STATE_HEADER_LEN = 16;
inline constexpr std::size_t IO_BUFFER_CAPACITY = 8192;
// Largest n_fine a loaded state may have: fine ids are kept in 16 bits in the flat codes.
inline constexpr std::uint64_t MAX_LOADED_N_FINE = 65536;
// Largest n_coarse a loaded state may have: every C_top allocates n_coarse scores.
inline constexpr std::uint64_t MAX_LOADED_N_COARSE = 65536;

// ---- body writer ----

// Shortest round-trip text of a finite float32, laid out as the state file writes it.
std::string format_f32(float x);
void append_f32(std::string& out, float x);

// Shortest round-trip text of a float64 as the reader names it in its messages
// (positional for decimal exponents -5 to 15, exponent form otherwise).
std::string format_f64(double x);

// The compact JSON body of a state (non-finite floats written as null).
std::string encode_router_state(const KivRouterState& state);

// The 16 header bytes for a body of body_len bytes.
std::array<unsigned char, STATE_HEADER_LEN> encode_state_header(std::uint64_t body_len);

// ---- errors of save and load ----

class PersistError final : public std::exception {
public:
    enum class Kind { Io, Serialization, InvalidMagic, UnsupportedVersion };

    static PersistError io(std::string text) { return {Kind::Io, std::move(text), 0}; }
    static PersistError io_errno(int err);
    static PersistError serialization(std::string text) {
        return {Kind::Serialization, std::move(text), 0};
    }
    static PersistError invalid_magic() { return {Kind::InvalidMagic, {}, 0}; }
    static PersistError unsupported_version(std::uint32_t v) {
        return {Kind::UnsupportedVersion, {}, v};
    }

    Kind kind() const noexcept { return kind_; }
    // The variant's own text without its "IO error: " / "serialization error: " prefix.
    const std::string& detail() const noexcept { return detail_; }
    // The whole text: "IO error: ...", "serialization error: ...", "invalid file magic", ...
    const std::string& text() const noexcept { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    PersistError(Kind kind, std::string detail, std::uint32_t version);
    Kind kind_;
    std::string detail_;
    std::string text_;
};

// encode_router_state for save: throws PersistError (Serialization) "non-finite value in
// <field> at index <i>" for the first NaN or infinity of cquant, centroid_dists or idf, since
// the reader refuses the null written in its place.
std::string encode_router_state_for_save(const KivRouterState& state);

// ---- body reader ----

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

// ---- the state file ----

// The temporary file of one save: beside the target, "<name>.<16 hex digits of unique>.tmp",
// the name shortened so the whole stays within 255 bytes. nullopt when the path names no file
// ("", "/", ".", "a/..").
std::optional<std::string> temp_path_for(const std::string& path, std::uint64_t unique);
// Where save draws the unique part from: nullptr (the default) for random bits; tests put a
// sequence of their own here to make names clash.
using TempUniqueSource = std::uint64_t (*)();
void set_temp_unique_source(TempUniqueSource source) noexcept;
// Creates the missing directories above the target. Throws PersistError (Io).
void create_parent_dirs(const std::string& path);
// Header and body through a temporary file of this call's own, renamed over path. A regular
// target's permission bits are kept; a device, FIFO or socket is refused before anything is
// created. Throws PersistError.
void write_state_file(const std::string& path, std::string_view body);
// Reads, tests and decodes a state file. Throws PersistError.
KivRouterState read_state_file(const std::string& path);

// What a loaded state must satisfy so that the queries and add_documents never read outside a
// table: nullopt when it does, else what is wrong ("cquant holds 3 values, expected n_fine x
// dim = 4"). Every state build and add_documents can make passes.
std::optional<std::string> validate_state(const KivRouterState& state);

// The method bodies. Both throw UserError with the full Python-visible text ("save failed: ...",
// "load failed: ...", "no state to save; call build() first"); load changes `core` only on success.
void save(const router::RouterCore& core, const std::string& path);
void load(router::RouterCore& core, const std::string& path);
// What load does with a decoded state: refuses it (UserError "load failed: invalid state: ...")
// unless validate_state passes, else makes it the object's state with a fresh scratch and dim.
void install_state(router::RouterCore& core, KivRouterState state);

}  // namespace kivr::persist
