// Small readers for the one-value text files of sysfs and procfs.
#pragma once

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace roduvera::sysfs {

// The file's text without surrounding white space; absent when it cannot be read.
inline std::optional<std::string> readTrimmed(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    std::string s = text.str();
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return std::string();
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// A whole decimal integer, nothing else; absent when missing or malformed.
inline std::optional<long> readLong(const std::filesystem::path& path) {
    const std::optional<std::string> text = readTrimmed(path);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    long value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Names in dir that start with prefix, sorted; absent when dir cannot be listed.
inline std::optional<std::vector<std::string>> listNames(const std::filesystem::path& dir,
                                                         std::string_view prefix = {}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) {
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return std::nullopt;
        }
        std::string name = it->path().filename().string();
        if (name.starts_with(prefix)) {
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace roduvera::sysfs
