// Internal faults and the orderly errors that bodies report to their caller.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace kivr {

// A violated invariant of the system itself (an index outside a table, a shape that does not
// fit). The Python layer turns it into InternalFaultError; it is never a Python-visible ValueError.
class InternalFault final : public std::exception {
public:
    explicit InternalFault(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// An orderly error of a method body (bad range width, missing state, a file that does not load):
// its message reaches Python as ValueError, unchanged.
class UserError final : public std::exception {
public:
    explicit UserError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Writes the fault report (thread, source location, text) to standard error, then throws.
[[noreturn]] void raise_fault(std::string text,
                              std::source_location where = std::source_location::current());

// Writes the report only; used where a fault is carried in from elsewhere and rethrown.
void report_fault(const std::string& text, const std::source_location& where);

// The text of a fault whose bounds check failed, as every table lookup reports it.
[[noreturn]] void raise_index_fault(std::size_t len, std::size_t index,
                                    std::source_location where = std::source_location::current());

}  // namespace kivr
