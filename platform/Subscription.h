#pragma once

namespace roduvera {

// An observation of something; destroying the handle ends it. No callback runs afterwards.
class Subscription {
  public:
    virtual ~Subscription() = default;
};

}  // namespace roduvera
