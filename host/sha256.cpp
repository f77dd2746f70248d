/*
 * Computes SHA-256 digests of data that arrives in pieces of any length, and writes them as hex
 * text. Update cuts the data into 64-byte blocks and keeps an unfinished one in pending_, Block
 * mixes each full block into state_, and Finish pads the last one and reads the digest out of
 * state_. Block has two ways to do the same work, the processor's SHA instructions or plain C++,
 * and the constructor chooses between them once for the life of the object.
 */
#include "host/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace host {

namespace {

// In the order of the rounds: Block takes one a round, BlockBySha loads four neighbours at a time.
constexpr std::array<uint32_t, 64> roundConstants = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr std::array<uint32_t, 8> initialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// `n` must be 1 to 31, as a shift by 32 is undefined; the calls here use 2 to 25.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// SHA-256 reads its words big-endian.
uint32_t LoadBigU32(const uint8_t* p) {
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted
    // by 24 would not fit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void StoreBigU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

#if defined(__x86_64__)
// The processor's SHA instructions (the SHA extensions of x86-64), four
// rounds a pair of instructions; the state is kept as the instructions
// want it, ABEF and CDGH.
__attribute__((target("sha,sse4.1"))) void BlockBySha(std::array<uint32_t, 8>& state, const uint8_t* data) {
    // Reverses the bytes inside each 32-bit word, the vector form of LoadBigU32.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data()));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state.data() + 4));
    // The names read from the highest lane to the lowest: a load puts state[0], a, in the lowest
    // lane, which gives dcba. The two shuffles, the align and the blend regroup the eight words
    // into abef and cdgh.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    // The message schedule, four words in each of four registers that take
    // the next words in turn.
    __m128i w[4];
    for (int g = 0; g < 4; ++g) {
        w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), byteSwap);
    }
    for (int g = 0; g < 16; ++g) {
        __m128i words = _mm_add_epi32(
            w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants.data() + 4 * g)));
        // Does two rounds with the two low words. The result is the new ABEF, and the old ABEF
        // serves as the new CDGH, so the two variables change roles here and change back at the
        // second call.
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, words);
        if (g >= 3 && g <= 14) {
            // Finishes the next four schedule words in the register of the oldest four. At g = 3
            // these are words 16 to 19, in w[0]; the align supplies words 9 to 12, the ones seven
            // places back. The last group, words 60 to 63, is made at g = 14.
            __m128i& next = w[(g + 1) % 4];
            next = _mm_add_epi32(next, _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4));
            next = _mm_sha256msg2_epu32(next, w[g % 4]);
        }
        // Brings the two high words down, where the instruction looks for them.
        words = _mm_shuffle_epi32(words, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, words);
        // Prepares the group before this one for its reuse two steps later. It must follow the
        // align above, which still needs that group's words unchanged.
        if (g >= 1 && g <= 12) {
            w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
        }
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
    // Undoes the regrouping, back to the a to h order in which state is stored and the plain
    // rounds read it.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data()), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state.data() + 4), hgfe);
}

#endif

// The processor has the SHA extensions (CPUID 7.0 EBX bit 29) with SSSE3
// and SSE4.1 (CPUID 1 ECX bits 9 and 19).
bool HasShaInstructions() {
#if defined(__x86_64__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid returns 0 when the processor lacks the leaf, and the registers then say nothing.
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 9)) == 0 || (c & (1u << 19)) == 0) {
        return false;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return false;
    }
    return (b & (1u << 29)) != 0;
#else
    return false;
#endif
}

}  // namespace

// BlockBySha may run only where this check passed, since its instructions would fault on another
// processor.
Sha256::Sha256(Sha256Rounds rounds)
    : processorRounds_(rounds == Sha256Rounds::Fastest && HasShaInstructions()), state_(initialState) {}

void Sha256::Block(const uint8_t* block) {
#if defined(__x86_64__)
    if (processorRounds_) {
        BlockBySha(state_, block);
        return;
    }
#endif
    std::array<uint32_t, 64> w{};
    for (size_t i = 0; i < 16; ++i) {
        w[i] = LoadBigU32(block + 4 * i);
    }
    // Each word comes from four earlier ones: w[16] from w[0], w[1], w[9] and w[14].
    for (size_t i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (size_t i = 0; i < 64; ++i) {
        const uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        const uint32_t choice = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + choice + roundConstants[i] + w[i];
        const uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + majority;
        // The words move along from h to a, each copied before it is overwritten; d takes part in
        // the new e before c replaces it.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

// Between calls pending_ holds less than a full block. 100 bytes into an empty buffer hash 64
// directly and keep 36; 30 more fill the block with 28, hash it and keep 2.
void Sha256::Update(const uint8_t* bytes, size_t length) {
    totalLength_ += length;
    while (length > 0) {
        if (pendingLength_ == 0 && length >= pending_.size()) {
            Block(bytes);
            bytes += pending_.size();
            length -= pending_.size();
            continue;
        }
        const size_t take = std::min(length, pending_.size() - pendingLength_);
        std::memcpy(pending_.data() + pendingLength_, bytes, take);
        pendingLength_ += take;
        bytes += take;
        length -= take;
        if (pendingLength_ == pending_.size()) {
            Block(pending_.data());
            pendingLength_ = 0;
        }
    }
}

// Ends the message: the padding goes through state_, so an Update afterwards would not carry on
// the same message.
Sha256Digest Sha256::Finish() {
    // The message, a 1 bit, zeros up to 56 bytes of the last block, and the
    // message length in bits as a 64-bit big-endian number.
    const uint64_t bits = totalLength_ * 8;
    pending_[pendingLength_++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes pending the 0x80 makes 56 and it still
    // fits; with 56 it makes 57, so this block is filled with zeros and the length goes into one
    // more.
    if (pendingLength_ > 56) {
        std::memset(pending_.data() + pendingLength_, 0, pending_.size() - pendingLength_);
        Block(pending_.data());
        pendingLength_ = 0;
    }
    std::memset(pending_.data() + pendingLength_, 0, 56 - pendingLength_);
    StoreBigU32(pending_.data() + 56, static_cast<uint32_t>(bits >> 32));
    StoreBigU32(pending_.data() + 60, static_cast<uint32_t>(bits));
    Block(pending_.data());
    Sha256Digest digest{};
    for (size_t i = 0; i < state_.size(); ++i) {
        StoreBigU32(digest.data() + 4 * i, state_[i]);
    }
    return digest;
}

// Two lower-case digits a byte, the high half first: 0xA5 gives "a5".
std::string HexDigest(const Sha256Digest& digest) {
    constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(digest.size() * 2);
    for (const uint8_t byte : digest) {
        text.push_back(hexDigits[byte >> 4]);
        text.push_back(hexDigits[byte & 15]);
    }
    return text;
}

}  // namespace host
