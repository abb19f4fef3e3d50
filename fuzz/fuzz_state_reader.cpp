// libFuzzer target: any body given to the state-file reader, through the checks of load and
// on to every query, add_documents and a second save.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "state_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto finding =
        kivr::fuzz::check_body(std::string_view(reinterpret_cast<const char*>(data), size));
    if (finding) {
        std::fprintf(stderr, "finding: %s\n", finding->c_str());
        std::fflush(stderr);
        std::abort();  // libFuzzer keeps the input as a crash file
    }
    return 0;
}
