#include "HelperBusService.h"

#include <memory>
#include <string>

#include "HelperProtocol.h"

namespace roduvera::helper {
namespace {

// Answers one method call; keeps its own reference on the call until then. A reply that cannot
// be sent is for a caller that has gone or a bus that is closing: nobody is left to tell.
class BusReply final : public RequestReply {
  public:
    explicit BusReply(sd_bus_message* call) : call_(sdbus::ref(call)) {}

    void send(const std::optional<std::string>& message) override {
        if (!message) {
            (void)sd_bus_reply_method_return(call_.get(), "");
            return;
        }
        replyError(HelperProtocol::kFailedError.data(), *message);
    }
    void sendVersion(const std::string& version) override {
        (void)sd_bus_reply_method_return(call_.get(), "s", version.c_str());
    }
    void deny(const std::string& cause) override {
        // The caller learns why, as the helper's log says it: nothing in it is anyone else's.
        replyError(SD_BUS_ERROR_ACCESS_DENIED, "The roduvera helper refused this caller: " + cause);
    }

  private:
    void replyError(const char* name, const std::string& text) {
        // The text is carried as it stands, never used as a format.
        sdbus::Error error;
        sd_bus_error_set(error.get(), name, text.c_str());
        (void)sd_bus_reply_method_error(call_.get(), error.get());
    }

    sdbus::MessagePtr call_;
};

}  // namespace

const sd_bus_vtable HelperBusService::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD(HelperProtocol::kSetDisableSleep.data(), "b", "",
                  &HelperBusService::onSetDisableSleep, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(HelperProtocol::kSleepDisplayNow.data(), "", "",
                  &HelperBusService::onSleepDisplayNow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD(HelperProtocol::kHelperVersion.data(), "", "s",
                  &HelperBusService::onHelperVersion, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

HelperBusService::HelperBusService(sd_bus* bus, HelperDelegate& delegate)
    : bus_(bus),
      delegate_(delegate),
      senders_(bus, [this](const std::string& sender) { delegate_.senderGone(sender); }) {}

int HelperBusService::start() {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_add_object_vtable(bus_, &slot, HelperProtocol::kObjectPath.data(),
                                     HelperProtocol::kInterface.data(), kVtable, this);
    if (r < 0) {
        return r;
    }
    object_.reset(slot);
    return 0;
}

int HelperBusService::requestName() {
    return sd_bus_request_name(bus_, HelperProtocol::kBusName.data(), 0);
}

int HelperBusService::dispatch(sd_bus_message* m, HelperMethod method, bool disable) {
    const char* sender = sd_bus_message_get_sender(m);
    if (sender == nullptr) {
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "No sender");
    }
    // A client's connection ends when its unique name leaves the bus.
    senders_.watch(sender);
    HelperRequest request;
    request.method = method;
    request.disable = disable;
    request.reply = std::make_unique<BusReply>(m);
    delegate_.request(sender, std::move(request));
    return 1;
}

int HelperBusService::onSetDisableSleep(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int disable = 0;
    int r = sd_bus_message_read(m, "b", &disable);
    if (r < 0) {
        return r;
    }
    return static_cast<HelperBusService*>(userdata)->dispatch(m, HelperMethod::setDisableSleep,
                                                              disable != 0);
}

int HelperBusService::onSleepDisplayNow(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return static_cast<HelperBusService*>(userdata)->dispatch(m, HelperMethod::sleepDisplayNow,
                                                              false);
}

int HelperBusService::onHelperVersion(sd_bus_message* m, void* userdata, sd_bus_error*) {
    return static_cast<HelperBusService*>(userdata)->dispatch(m, HelperMethod::helperVersion,
                                                              false);
}

}  // namespace roduvera::helper
