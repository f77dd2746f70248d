// SHA-256 (FIPS 180-4), for checking the data files against the digests
// the build recorded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

using Sha256Digest = std::array<uint8_t, 32>;

// How the rounds are computed: the processor's SHA instructions where it
// has them, else (or when asked) the portable code.  Both give the same
// digests.
enum class Sha256Rounds { Fastest, Portable };

// A digest computed over bytes given in any number of pieces.
class Sha256 {
public:
    explicit Sha256(Sha256Rounds rounds = Sha256Rounds::Fastest);
    void Update(const uint8_t* bytes, size_t length);
    // The digest of everything given; the object is spent afterwards.
    Sha256Digest Finish();

private:
    void Block(const uint8_t* block);

    bool processorRounds_;
    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> pending_{};
    size_t pendingLength_ = 0;
    uint64_t totalLength_ = 0;
};

// The digest as 64 lower-case hexadecimal digits, as sha256sum prints it.
std::string HexDigest(const Sha256Digest& digest);

}  // namespace host
