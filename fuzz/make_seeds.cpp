// Writes the fuzzer's seed corpus: the bodies that save writes (the file without its header)
// for a few small routers of different widths and codebook sizes, one after add_documents.
// Usage: kivr_fuzz_seeds <output folder>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "persist/persist.hpp"
#include "router/router.hpp"

namespace {

namespace router = kivr::router;

struct Vectors {
    std::vector<float> values;
    std::uint64_t rows;
    std::uint64_t dim;
    router::MatrixView view() const {
        return {values.data(), rows, dim, static_cast<std::int64_t>(dim), 1};
    }
};

// Deterministic values in [-1, 1): the corpus is the same on every run.
Vectors vectors(std::uint64_t rows, std::uint64_t dim, std::uint32_t seed) {
    Vectors v{std::vector<float>(rows * dim), rows, dim};
    std::uint32_t x = seed;
    for (float& f : v.values) {
        x = x * 1664525u + 1013904223u;
        f = static_cast<float>(x >> 8) / 8388608.0f - 1.0f;
    }
    return v;
}

// Documents of consecutive rows with the given lengths.
std::vector<router::DocRange> ranges(const std::vector<std::uint64_t>& lengths) {
    std::vector<router::DocRange> out;
    std::uint64_t start = 0;
    for (std::uint64_t len : lengths) {
        out.emplace_back(start, start + len);
        start += len;
    }
    return out;
}

struct Seed {
    const char* name;
    std::uint64_t dim;
    std::vector<std::uint64_t> doc_lengths;
    std::uint64_t n_fine;
    std::uint64_t n_coarse;
    std::uint64_t ctop_r;
    std::vector<std::uint64_t> added_lengths;  // documents added after the build
    std::uint64_t missing_ids = 0;             // build accepts fewer ids than documents
};

std::uint64_t total(const std::vector<std::uint64_t>& v) {
    std::uint64_t t = 0;
    for (std::uint64_t x : v) t += x;
    return t;
}

std::string saved_body(const router::RouterCore& core, const std::string& dir) {
    const std::string path = dir + "/.seed-state";
    kivr::persist::save(core, path);
    std::ifstream in(path, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return file.substr(kivr::persist::STATE_HEADER_LEN);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const Seed seeds[] = {
        {"dim1_fine3", 1, {2, 1, 3}, 3, 2, 1, {}},
        // More posting slots (the n_coarse asked for) than the two clusters trained.
        {"dim2_fine4_slots3", 2, {3, 2, 0, 4, 3}, 4, 3, 2, {}},
        {"dim8_fine16", 8, {5, 4, 6, 3, 5, 4, 7, 2}, 16, 5, 3, {}},
        {"dim5_fine8_added", 5, {4, 3, 5, 2, 4}, 8, 3, 2, {3, 0, 2}},
        {"dim12_fine12_fewer_ids", 12, {6, 6, 5, 7}, 12, 4, 4, {}, 1},
    };
    std::uint32_t seed = 1;
    for (const Seed& s : seeds) {
        router::RouterCore core(s.dim);
        const Vectors all = vectors(total(s.doc_lengths), s.dim, seed++);
        std::vector<std::uint64_t> ids;
        for (std::uint64_t i = 0; i + s.missing_ids < s.doc_lengths.size(); ++i) {
            ids.push_back(1000 + i);
        }
        const auto offsets = ranges(s.doc_lengths);
        router::build(core, all.view(), ids, offsets, s.n_fine, s.n_coarse, 10, s.ctop_r);
        if (!s.added_lengths.empty()) {
            const Vectors more = vectors(total(s.added_lengths), s.dim, seed++);
            std::vector<std::uint64_t> more_ids;
            for (std::uint64_t i = 0; i < s.added_lengths.size(); ++i) more_ids.push_back(2000 + i);
            const auto more_offsets = ranges(s.added_lengths);
            router::add_documents(core, more.view(), more_ids, more_offsets);
        }
        const std::string body = saved_body(core, dir);
        std::ofstream(dir + "/" + s.name, std::ios::binary) << body;
        std::printf("%s: %zu bytes\n", s.name, body.size());
    }
    return 0;
}
