// The k-means generator. Its word sequence decides which rows seed every trained codebook, so it
// is reproduced word for word: ChaCha12 (block counter in words 12-13, stream 0), keyed by eight
// 32-bit words drawn from the seed with the PCG32 step.
#include <bit>
#include <utility>

#include "codebook/codebook.hpp"

namespace kivr::codebook {

namespace {

__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t PCG_MUL = 6364136223846793005ULL;
constexpr std::uint64_t PCG_INC = 11634580027462260723ULL;
constexpr std::array<std::uint32_t, 4> CHACHA_CONSTANTS = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                                           0x6b206574u};
constexpr int CHACHA_DOUBLE_ROUNDS = 6;  // ChaCha12

inline void quarter_round(std::uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b];
    x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d];
    x[b] = std::rotl(x[b] ^ x[c], 7);
}

void chacha12_block(const std::array<std::uint32_t, 8>& key, std::uint64_t counter,
                    std::uint32_t* out) {
    std::uint32_t input[16];
    for (int i = 0; i < 4; ++i) input[i] = CHACHA_CONSTANTS[i];
    for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
    input[12] = static_cast<std::uint32_t>(counter);
    input[13] = static_cast<std::uint32_t>(counter >> 32);
    input[14] = 0;
    input[15] = 0;

    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = input[i];
    for (int round = 0; round < CHACHA_DOUBLE_ROUNDS; ++round) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) out[i] = x[i] + input[i];
}

}  // namespace

ChaCha12Rng::ChaCha12Rng(std::uint64_t seed) {
    std::uint64_t s = seed;
    for (std::size_t i = 0; i < key_.size(); ++i) {
        // Advance first, then output from the advanced state.
        s = s * PCG_MUL + PCG_INC;
        const auto x = static_cast<std::uint32_t>((s >> 45) ^ (s >> 27));
        const auto rot = static_cast<int>(s >> 59);
        key_[i] = std::rotr(x, rot);
    }
}

void ChaCha12Rng::refill() {
    for (std::size_t b = 0; b < kBlocks; ++b) {
        chacha12_block(key_, counter_ + b, buffer_.data() + 16 * b);
    }
    counter_ += kBlocks;
    pos_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
    if (pos_ >= buffer_.size()) refill();
    return buffer_[pos_++];
}

std::uint64_t ChaCha12Rng::draw_u64() {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
}

std::uint64_t ChaCha12Rng::draw_index_inclusive(std::uint64_t i) {
    const std::uint64_t r = i + 1;
    if (r == 0) return draw_u64();  // the whole 64-bit range: every value is a result
    // Conservative zone: deliberately not the exact rejection threshold, since that would
    // consume a different number of draws.
    const std::uint64_t zone = (r << std::countl_zero(r)) - 1;
    for (;;) {
        const u128 product = static_cast<u128>(draw_u64()) * r;
        const auto lo = static_cast<std::uint64_t>(product);
        if (lo <= zone) return static_cast<std::uint64_t>(product >> 64);
    }
}

ChaCha12Rng seed_generator(std::uint64_t seed) { return ChaCha12Rng(seed); }

std::vector<std::uint64_t> shuffle_row_indices(std::uint64_t n, ChaCha12Rng& rng) {
    std::vector<std::uint64_t> idx(n);
    for (std::uint64_t i = 0; i < n; ++i) idx[i] = i;
    for (std::uint64_t i = n; i > 1; --i) {
        const std::uint64_t top = i - 1;
        const std::uint64_t j = rng.draw_index_inclusive(top);
        std::swap(idx[top], idx[j]);
    }
    return idx;
}

}  // namespace kivr::codebook
