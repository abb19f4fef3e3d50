/*
 * Reports an internal fault on stderr, then throws it as InternalFault. An index fault is first
 * put into words and then takes the same path.
 */
#include "common/fault.hpp"

#include <omp.h>
#include <pthread.h>

#include <cstdio>
#include <string>

namespace kivr {

namespace {

std::string thread_label() {
    char name[64] = {0};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
        return "<unnamed>";
    }
    std::string label = name;
    // Number within the current OpenMP team, as in "name (worker 3)"; an unnamed thread has
    // already returned without one.
    if (omp_in_parallel()) label += " (worker " + std::to_string(omp_get_thread_num()) + ")";
    return label;
}

}  // namespace

void report_fault(const std::string& text, const std::source_location& where) {
    std::string report = "thread '" + thread_label() + "' hit an internal fault at " +
                         where.file_name() + ":" + std::to_string(where.line()) + ":" +
                         std::to_string(where.column()) + ":\n" + text + "\n" +
                         "note: no backtrace is recorded; break on kivr::raise_fault in a "
                         "debugger to get one\n";
    // A single call for the whole report, so reports from threads failing together do not
    // interleave.
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

void raise_fault(std::string text, std::source_location where) {
    // Must precede the throw, which moves text away.
    report_fault(text, where);
    throw InternalFault(std::move(text));
}

void raise_index_fault(std::size_t len, std::size_t index, std::source_location where) {
    // Hands on the received location; otherwise the report could point here.
    raise_fault("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                    std::to_string(index),
                where);
}

}  // namespace kivr
