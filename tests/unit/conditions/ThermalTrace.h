// A timed trace of a machine's sysfs: the tree it starts from and, sample by sample, what
// changes in it (tests/fixtures/machines/README.md describes the format).
#pragma once

#include <fnmatch.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace roduvera::testing {

// Filled once by load and then only read; the state that moves on is the tree on disk. A + value
// adds to what the file holds at that moment, so the samples have to be applied in order and once
// each: applying +5 twice adds 10.
class ThermalTrace {
  public:
    // Reads the file line by line, dropping text from # on and skipping lines left blank. A first
    // word other than from, every or column is taken as a sample or a range of samples. Columns
    // have to come before the rows, since each row's values are counted against the columns read
    // so far. Throws rather than return a trace without a from line or without rows.
    static ThermalTrace load(const std::filesystem::path& file) {
        std::ifstream in(file);
        if (!in) {
            throw std::runtime_error("cannot read " + file.string());
        }
        ThermalTrace trace;
        std::string line;
        // Counts comment and blank lines too, so an error message gives the line as an editor
        // shows it.
        int number = 0;
        while (std::getline(in, line)) {
            ++number;
            if (const auto hash = line.find('#'); hash != std::string::npos) {
                line.erase(hash);
            }
            std::istringstream words(line);
            std::string first;
            if (!(words >> first)) {
                continue;
            }
            // Leaves load by throwing, so the code after a failed check does not run.
            const auto fail = [&](const std::string& why) {
                throw std::runtime_error(file.filename().string() + ":" + std::to_string(number) +
                                         ": " + why);
            };
            if (first == "from") {
                words >> trace.from;
            } else if (first == "every") {
                std::string every;
                words >> every;
                if (every.empty() || every.back() != 's') {
                    fail("every takes seconds, as 5s");
                }
                // stoi stops at the first character that is not a digit, so 5s gives 5.
                trace.every = std::chrono::seconds(std::stoi(every));
            } else if (first == "column") {
                Column column;
                std::string paths;
                words >> column.name >> paths;
                std::istringstream list(paths);
                // The paths were read as one word, so they are separated by commas without spaces.
                for (std::string path; std::getline(list, path, ',');) {
                    column.paths.push_back(path);
                }
                if (column.paths.empty()) {
                    fail("a column names at least one path");
                }
                trace.columns_.push_back(std::move(column));
            } else {
                Row row;
                // 3-7 gives first 3 and last 7. For a plain 3 there is no dash: substr up to npos
                // is the whole word, and last is the same as first.
                const auto dash = first.find('-');
                row.first = std::stoi(first.substr(0, dash));
                row.last =
                    dash == std::string::npos ? row.first : std::stoi(first.substr(dash + 1));
                for (std::string value; words >> value;) {
                    row.values.push_back(value);
                }
                if (row.values.size() != trace.columns_.size()) {
                    fail("a value for each of the " + std::to_string(trace.columns_.size()) +
                         " columns");
                }
                trace.rows_.push_back(std::move(row));
            }
        }
        if (trace.from.empty() || trace.rows_.empty()) {
            throw std::runtime_error(file.string() + ": no from line or no samples");
        }
        return trace;
    }

    std::string from;
    std::chrono::seconds every{5};

    // load refuses a trace without rows, so back() is valid on what it returns. This is the end of
    // the row written last in the file, not a search for the highest sample.
    int lastSample() const { return rows_.back().last; }

    // Makes root what sample shows: the changes its row makes, if a row covers it.
    void apply(const std::filesystem::path& root, int sample) const {
        // The loop does not stop at the first match: if rows overlap, they take effect in file
        // order, the later one on top of the earlier.
        for (const Row& row : rows_) {
            if (sample < row.first || sample > row.last) {
                continue;
            }
            for (std::size_t c = 0; c < columns_.size(); ++c) {
                for (const std::string& path : columns_[c].paths) {
                    // The pattern is matched anew for each row and column, so it sees files that
                    // earlier changes have made or removed.
                    for (const std::filesystem::path& file : expand(root, path)) {
                        change(file, valueAt(row, row.values[c], sample));
                    }
                }
            }
        }
    }

  private:
    struct Column {
        std::string name;
        std::vector<std::string> paths;
    };
    struct Row {
        int first = 0;
        int last = 0;
        std::vector<std::string> values;
    };

    // One of a|b|c by the sample's place in its row; a~b the line from a at the row's first
    // sample to b at its last.
    static std::string valueAt(const Row& row, const std::string& value, int sample) {
        // For a|b|c in a row that starts at sample 4, sample 8 has place 4, and 4 % 3 = 1 picks b.
        std::vector<std::string> cycle;
        std::istringstream parts(value);
        for (std::string part; std::getline(parts, part, '|');) {
            cycle.push_back(part);
        }
        const std::string& chosen =
            cycle[static_cast<std::size_t>(sample - row.first) % cycle.size()];
        if (const auto tilde = chosen.find('~'); tilde != std::string::npos) {
            const long from = std::stol(chosen.substr(0, tilde));
            const long to = std::stol(chosen.substr(tilde + 1));
            // For 40~50 over samples 2-6, sample 3 gives 40 + 10 * 1 / 4 = 42: the product comes
            // first and the integer division drops the fraction. A row of one sample has span 0,
            // which would divide by zero, so it gives the start value.
            const long span = row.last - row.first;
            return std::to_string(span == 0 ? from
                                            : from + (to - from) * (sample - row.first) / span);
        }
        return chosen;
    }

    // Turns a value into one file operation: = leaves the file as it is, gone removes a file or a
    // whole folder, -> makes a link, + adds to the number held, fail leaves an empty file, and
    // other text is written with a newline.
    static void change(const std::filesystem::path& file, const std::string& value) {
        std::error_code ec;
        if (value == "=") {
            return;
        }
        if (value == "gone") {
            std::filesystem::remove_all(file, ec);
            return;
        }
        std::filesystem::create_directories(file.parent_path(), ec);
        if (value.starts_with("->")) {  // a link, as the class folders hold
            // create_symlink fails where something already exists, so an old link is removed
            // first.
            std::filesystem::remove(file, ec);
            std::filesystem::create_symlink(value.substr(2), file);
            return;
        }
        std::string text = value == "fail" ? "" : value + "\n";
        if (value.starts_with("+")) {
            // The old number is read before the file is truncated below. A missing or empty file
            // counts as 0, so +5 then writes 5; +-5 subtracts.
            std::ifstream in(file);
            long now = 0;
            in >> now;
            text = std::to_string(now + std::stol(value.substr(1))) + "\n";
        }
        std::ofstream(file, std::ios::trunc) << text;
    }

    // The paths a column names, its * matched against what is in root now.
    static std::vector<std::filesystem::path> expand(const std::filesystem::path& root,
                                                     const std::string& path) {
        // Holds the paths matched so far and extends them by one part at a time: two folders that
        // match hwmon* give two paths for the file below them. A part without * is appended
        // without a look at the disk, which lets change create files that do not exist yet.
        std::vector<std::filesystem::path> found{root};
        std::istringstream parts(path);
        for (std::string part; std::getline(parts, part, '/');) {
            std::vector<std::filesystem::path> next;
            for (const auto& dir : found) {
                if (part.find('*') == std::string::npos) {
                    next.push_back(dir / part);
                    continue;
                }
                std::error_code ec;
                // With ec, a folder that is missing gives an empty iteration instead of an
                // exception, so the pattern matches nothing there.
                for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
                    if (::fnmatch(part.c_str(), entry.path().filename().c_str(), 0) == 0) {
                        next.push_back(entry.path());
                    }
                }
            }
            found = std::move(next);
        }
        return found;
    }

    std::vector<Column> columns_;
    std::vector<Row> rows_;
};

}  // namespace roduvera::testing
