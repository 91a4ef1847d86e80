#pragma once

#include <string>
#include <utility>

namespace roduvera {

// Why a helper request failed: the helper could not be reached, it answered with a failure, or
// it refused to serve this client at all (the session or the executable is not one it serves).
class HelperError {
  public:
    static HelperError unreachable(std::string message) {
        return HelperError(Kind::unreachable, std::move(message));
    }
    static HelperError rejected(std::string message) {
        return HelperError(Kind::rejected, std::move(message));
    }
    static HelperError refused(std::string message) {
        return HelperError(Kind::refused, std::move(message));
    }

    const std::string& message() const { return message_; }
    bool isUnreachable() const { return kind_ == Kind::unreachable; }
    // A refusal is an answer too: the helper is there, and asking again changes nothing.
    bool isRefused() const { return kind_ == Kind::refused; }

    bool operator==(const HelperError&) const = default;

  private:
    enum class Kind { unreachable, rejected, refused };
    HelperError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace roduvera
