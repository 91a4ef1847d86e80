#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace roduvera::testing {

// A directory tree of small text files, made for one test and removed after it.
class TempTree {
  public:
    TempTree() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "roduvera-tree-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
    }
    ~TempTree() {
        std::error_code ec;
        // Restore permissions a test took away, so everything can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::string str() const { return root_.string(); }

    // Writes text to root/relative, making the folders on the way.
    void write(const std::string& relative, const std::string& text) const {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::trunc) << text;
    }
    void mkdir(const std::string& relative) const {
        std::filesystem::create_directories(root_ / relative);
    }
    void remove(const std::string& relative) const {
        std::filesystem::remove_all(root_ / relative);
    }

  private:
    std::filesystem::path root_;
};

}  // namespace roduvera::testing
