#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace roduvera::testing {

// Names a table case after its description, so a failure says which row broke.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = std::to_string(info.index) + "_";
    for (const char c : std::string(info.param.what)) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

}  // namespace roduvera::testing
