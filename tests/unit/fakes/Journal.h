#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace roduvera::testing {

// One ordered record of what the fakes were asked to do, for tests about order.
struct Journal {
    std::vector<std::string> events;
    void add(std::string e) { events.push_back(std::move(e)); }
    // Index of the first event equal to e at or after from, or -1.
    int indexOf(const std::string& e, std::size_t from = 0) const {
        for (std::size_t i = from; i < events.size(); ++i) {
            if (events[i] == e)
                return static_cast<int>(i);
        }
        return -1;
    }
    std::size_t count(const std::string& e) const {
        std::size_t n = 0;
        for (const auto& x : events)
            n += x == e ? 1 : 0;
        return n;
    }
};

// Adds e to the journal when there is one; fakes built without a journal record nothing.
inline void note(Journal* journal, std::string e) {
    if (journal != nullptr)
        journal->add(std::move(e));
}

}  // namespace roduvera::testing
