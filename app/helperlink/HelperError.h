#pragma once

#include <string>
#include <utility>

namespace roduvera {

// Why a helper request failed: the helper could not be reached, or it answered with a failure.
class HelperError {
  public:
    static HelperError unreachable(std::string message) {
        return HelperError(true, std::move(message));
    }
    static HelperError rejected(std::string message) {
        return HelperError(false, std::move(message));
    }

    const std::string& message() const { return message_; }
    bool isUnreachable() const { return unreachable_; }

    bool operator==(const HelperError&) const = default;

  private:
    HelperError(bool unreachable, std::string message)
        : unreachable_(unreachable), message_(std::move(message)) {}

    bool unreachable_;
    std::string message_;
};

}  // namespace roduvera
