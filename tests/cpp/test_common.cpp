/*
 * Checks two shared helpers: parallel_for must run its body once for each index and carry a
 * worker's exception to the caller with its type and text, and raise_index_fault must throw and
 * also report on stderr. Each test calls the helper directly and needs nothing set up by another.
 * The thread count set in one test stays in force for the tests run after it.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "common/fault.hpp"
#include "common/parallel.hpp"

namespace {

TEST(ParallelFor, EverySlotWrittenOnce) {
    for (std::uint64_t n : {0u, 1u, 2u, 17u, 1000u}) {
        std::vector<int> hits(n, 0);
        kivr::parallel_for(n, [&](std::uint64_t i) { hits[i] += 1; });
        for (std::uint64_t i = 0; i < n; ++i) EXPECT_EQ(hits[i], 1) << "n=" << n << " i=" << i;
    }
}

TEST(ParallelFor, WorkerExceptionReachesCaller) {
    // The fault is thrown on whichever thread runs index 500 and must surface here, intact.
    omp_set_num_threads(4);
    try {
        kivr::parallel_for(1000, [](std::uint64_t i) {
            if (i == 500) throw kivr::InternalFault("boom at 500");
        });
        FAIL() << "no exception";
    } catch (const kivr::InternalFault& f) {
        EXPECT_EQ(f.text(), "boom at 500");
    }
    // The pool is usable afterwards.
    std::atomic<std::uint64_t> sum{0};
    kivr::parallel_for(100, [&](std::uint64_t i) { sum += i; });
    // The sum 0 + 1 + ... + 99 is 99 x 100 / 2 = 4950, so a lost or repeated index shows.
    EXPECT_EQ(sum.load(), 4950u);
}

TEST(ParallelFor, OtherExceptionTypesKeepTheirType) {
    EXPECT_THROW(kivr::parallel_for(64, [](std::uint64_t i) {
                     if (i == 3) throw std::runtime_error("x");
                 }),
                 std::runtime_error);
}

TEST(Fault, RaiseReportsAndThrowsText) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(kivr::raise_index_fault(3, 7), kivr::InternalFault);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("index out of bounds: the len is 3 but the index is 7"), std::string::npos);
    EXPECT_NE(err.find("test_common.cpp"), std::string::npos);
}

}  // namespace
