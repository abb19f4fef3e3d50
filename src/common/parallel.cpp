/*
 * Sets up, through a pthread fork handler, that a forked child starts with OpenMP limited to one
 * thread.
 */
#include "common/parallel.hpp"

#include <omp.h>
#include <pthread.h>

#include <mutex>

#include "common/fault.hpp"

namespace kivr {

namespace {

void child_after_fork() { omp_set_num_threads(1); }

}  // namespace

void keep_pool_usable_after_fork() {
    static std::once_flag once;
    std::call_once(once, [] {
        // A throw here leaves the once flag unset, so a later call registers again.
        if (const int rc = pthread_atfork(nullptr, nullptr, child_after_fork); rc != 0) {
            raise_fault("could not register the fork handler of the worker pool: error " +
                        std::to_string(rc));
        }
    });
}

}  // namespace kivr
