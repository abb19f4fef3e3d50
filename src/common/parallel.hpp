// The one data-parallel loop of the system, on the OpenMP pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

namespace kivr {

// Runs body(i) for every i in [0, n) on the worker pool, handing out `grain` consecutive
// indices at a time. Every body must write only its own result slots. The first exception
// thrown by any body stops the remaining work and is rethrown on the calling thread once the
// loop has drained; no exception ever leaves the OpenMP region.
template <class Body>
void parallel_for(std::uint64_t n, Body&& body, int grain = 16) {
    if (n == 0) return;
    if (n == 1) {
        body(std::uint64_t{0});
        return;
    }
    std::exception_ptr first_error;
    std::mutex error_mutex;
    std::atomic<bool> stop{false};
    const auto count = static_cast<std::int64_t>(n);
#pragma omp parallel for schedule(dynamic, grain)
    for (std::int64_t i = 0; i < count; ++i) {
        if (stop.load(std::memory_order_relaxed)) continue;
        try {
            body(static_cast<std::uint64_t>(i));
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!first_error) first_error = std::current_exception();
            stop.store(true, std::memory_order_relaxed);
        }
    }
    if (first_error) std::rethrow_exception(first_error);
}

// Registers, once per process, a fork handler that puts the forking thread of a child on one
// worker: the pool's threads do not exist in a child, and a multi-threaded region there would
// wait for them forever. Threads the child starts later get a fresh pool of their own.
void keep_pool_usable_after_fork();

}  // namespace kivr
