#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace roduvera::testing {

// A table case's name from its position and description: letters, digits and underscores, the
// same in every build, so a failure and `ctest -R` say which row it is.
inline std::string caseName(std::size_t index, std::string_view description) {
    std::string name = std::to_string(index) + "_";
    for (const char c : description) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

// Names a table case after its `what`.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return caseName(info.index, info.param.what);
}

}  // namespace roduvera::testing
