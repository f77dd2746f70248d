// Names of parameterised tests.  gtest lists each instance with a suffix
// from the name generator and with its parameter as PrintTo prints it (the
// bytes of the object when there is none, which ctest then carries in the
// test's name, different from run to run).  A table of cases gives each
// case a `name`, a PrintTo in the case's namespace that prints it, and
// ParamName as the name generator.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tools/image/fat_volume.h"

namespace test {

// The name generator for parameters that carry their own `name`.
struct ParamName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return std::string(info.param.name);
    }
};

// The name generator for parameters whose PrintTo prints a name built from
// their fields.
struct PrintedParamName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return ::testing::PrintToString(info.param);
    }
};

// "Fat12", "Fat16" or "Fat32".
inline std::string FatBitsName(diskimage::FatBits bits) { return "Fat" + std::to_string(static_cast<int>(bits)); }

// The name generator for FatBits parameters.
struct FatBitsParamName {
    std::string operator()(const ::testing::TestParamInfo<diskimage::FatBits>& info) const {
        return FatBitsName(info.param);
    }
};

}  // namespace test

namespace diskimage {

inline void PrintTo(FatBits bits, std::ostream* os) { *os << test::FatBitsName(bits); }

}  // namespace diskimage
