/*
 * Stands in for the platform with objects that answer from public fields and record each request
 * in counters, lists or a shared Journal. A test sets the fields, runs the real components, then
 * reads the records or calls stored callbacks to play the user or the system. Callbacks run
 * directly inside the call that triggers them, without passing through the ManualQueue, which only
 * supplies the time stamps of helper calls. Fakes that write to the Journal hold it by reference,
 * so it must outlive them; the transport must likewise outlive its connections, whose destructors
 * still use it.
 */
#pragma once

// Fakes of every port the application core uses. The real components run on top of them, so a
// test sees what the application would do to the platform.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DisplaySource.h"
#include "ExecutableLocation.h"
#include "HelperTransport.h"
#include "LidSource.h"
#include "ManualQueue.h"
#include "PowerAssertions.h"
#include "PowerSource.h"
#include "PreparingModel.h"
#include "ServiceManager.h"
#include "ThermalSource.h"
#include "Ui.h"
#include "Windows.h"

namespace roduvera::testing {

// One ordered record of what the fakes were asked to do, for tests about order.
struct Journal {
    // Tests match these strings exactly, so rewording an event in a fake breaks the lookups that
    // name it.
    std::vector<std::string> events;
    void add(std::string e) { events.push_back(std::move(e)); }
    // Index of the first event equal to e at or after from, or -1.
    int indexOf(const std::string& e, std::size_t from = 0) const {
        // To check that b follows a, search for b from the index of a plus one. With events a, b,
        // a, looking for a from 1 gives 2. A start past the end gives -1, and so does passing -1
        // itself, which converts to the largest size_t.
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

// A list of callbacks handed out through Subscription handles.
class Observers {
  public:
    // The list and the returned handle share one cell holding the callback. Destroying the handle
    // empties the cell but leaves it in the list, so fire() skips it and live() no longer counts
    // it. The caller must keep the handle for as long as it wants calls.
    std::unique_ptr<Subscription> add(std::function<void()> f) {
        auto cell = std::make_shared<std::function<void()>>(std::move(f));
        cells_.push_back(cell);
        struct Handle final : Subscription {
            // Shared ownership keeps the cell alive even when the handle outlives the Observers.
            std::shared_ptr<std::function<void()>> cell;
            explicit Handle(std::shared_ptr<std::function<void()>> c) : cell(std::move(c)) {}
            ~Handle() override { *cell = nullptr; }
        };
        return std::make_unique<Handle>(cell);
    }
    void fire() {
        // Iterates over a copy, because a callback may add an observer and make the original
        // vector reallocate. The newcomer is first called on the next fire(). The copy shares the
        // cells, so an observer dropped by an earlier callback in this round is still skipped.
        auto cells = cells_;
        for (auto& c : cells) {
            if (*c)
                (*c)();
        }
    }
    // Lets a test check that a component gave up its subscription; the length of cells_ would not
    // show it, as it never shrinks.
    std::size_t live() const {
        std::size_t n = 0;
        for (auto& c : cells_)
            n += *c ? 1 : 0;
        return n;
    }

  private:
    std::vector<std::shared_ptr<std::function<void()>>> cells_;
};

// MARK: Helper transport

struct HelperCall {
    enum class Method { SetDisableSleep, SleepDisplayNow, HelperVersion, SetDisableSleepBlocking };
    // Connections fill method, disable and connection by position, so these three must stay first
    // and in this order. record() sets the time, and timeout stays zero except for the blocking
    // call.
    Method method;
    bool disable = false;
    int connection = 0;  // which connection carried it, counted from 1
    std::chrono::milliseconds at{0};
    std::chrono::milliseconds timeout{0};
};

inline HelperReply okReply() {
    return {HelperReply::Kind::Ok, ""};
}
inline HelperReply busError(std::string text = "The name is not activatable") {
    return {HelperReply::Kind::BusError, std::move(text)};
}
inline HelperReply failedReply(std::string text) {
    return {HelperReply::Kind::Failed, std::move(text)};
}

// The helper on the bus. responder decides each answer; nullopt means the helper never
// answers that call (the test may still answer it later through answerOldest()). Closing a
// connection ends its calls still waiting with a bus error, as the bus does.
class FakeHelperTransport final : public HelperTransport {
  public:
    using Responder = std::function<std::optional<HelperReply>(const HelperCall&)>;

    // The queue is read for its current time only; nothing is posted to it here.
    FakeHelperTransport(ManualQueue& queue, Journal& journal) : queue_(queue), journal_(journal) {}

    // A test replaces this to script failures or silence. It runs after the call has been stored,
    // so a responder that inspects calls finds the current one last.
    Responder responder = [](const HelperCall& c) -> std::optional<HelperReply> {
        if (c.method == HelperCall::Method::HelperVersion)
            return HelperReply{HelperReply::Kind::Ok, "2.1.0"};
        return okReply();
    };
    // While set, connect() returns null and leaves neither a count nor a journal entry.
    bool refuseConnections = false;

    std::vector<HelperCall> calls;
    // Also supplies the connection numbers, so the first connection is 1. Subtracting closed gives
    // the connections still alive.
    int opened = 0;
    int closed = 0;

    // Leaving out disable matches both values. The blocking variant is a method of its own, so
    // counting SetDisableSleep does not include it.
    std::size_t count(HelperCall::Method m, std::optional<bool> disable = std::nullopt) const {
        std::size_t n = 0;
        for (const auto& c : calls) {
            n += c.method == m && (!disable || c.disable == *disable) ? 1 : 0;
        }
        return n;
    }
    std::size_t pendingCount() const { return pending_.size(); }
    // Answers the oldest call still waiting for its answer.
    void answerOldest(HelperReply reply) {
        // Throwing makes a test fail loudly when the call it expected was never left waiting.
        if (pending_.empty()) {
            throw std::logic_error("no call is waiting for an answer");
        }
        // The handler leaves the queue before it runs, because it may issue another call or close
        // a connection, and both change pending_. Oldest means across all connections, not per
        // connection.
        auto handler = std::move(pending_.front().second);
        pending_.pop_front();
        handler(std::move(reply));
    }

    std::unique_ptr<HelperConnection> connect() override {
        if (refuseConnections)
            return nullptr;
        ++opened;
        journal_.add("helper.connect");
        return std::make_unique<Connection>(*this, opened);
    }

  private:
    class Connection final : public HelperConnection {
      public:
        Connection(FakeHelperTransport& t, int id) : t_(t), id_(id) {}
        ~Connection() override {
            // The close is counted and journalled before the waiting calls end, so their handlers
            // already see it recorded. Those handlers run inside this destructor.
            ++t_.closed;
            t_.journal_.add("helper.close");
            t_.endCallsOf(id_);
        }
        void setDisableSleep(bool disable, ReplyHandler handler) override {
            t_.dispatch({HelperCall::Method::SetDisableSleep, disable, id_}, std::move(handler));
        }
        void sleepDisplayNow(ReplyHandler handler) override {
            t_.dispatch({HelperCall::Method::SleepDisplayNow, false, id_}, std::move(handler));
        }
        void helperVersion(ReplyHandler handler) override {
            t_.dispatch({HelperCall::Method::HelperVersion, false, id_}, std::move(handler));
        }
        // The call is recorded and answered by the responder like the others, but never enters
        // pending_, so answerOldest() cannot reach it. With no answer it returns the time-out
        // error at once; the queue's clock does not advance by the given timeout.
        HelperReply setDisableSleepBlocking(bool disable,
                                            std::chrono::milliseconds timeout) override {
            HelperCall call{HelperCall::Method::SetDisableSleepBlocking, disable, id_};
            call.timeout = timeout;
            auto reply = t_.record(call);
            // A helper that never answers makes the blocking call give up at its time-out.
            return reply.value_or(busError("Timeout was reached"));
        }
        void setOnInvalidated(std::function<void()> handler) override {
            onInvalidated_ = std::move(handler);
        }

      private:
        FakeHelperTransport& t_;
        int id_;
        std::function<void()> onInvalidated_;
    };

    std::optional<HelperReply> record(HelperCall call) {
        // Stamps the call before storing it, so the copy in calls carries the time. The responder
        // gets the local object, not the vector element, and its reference therefore stays valid
        // if calls grows meanwhile.
        call.at = queue_.now();
        calls.push_back(call);
        journal_.add(describe(call));
        return responder(call);
    }
    // With an answer at hand the handler runs before this returns, so a caller must be ready for
    // its reply while still inside the request. Without one, the handler waits under its
    // connection number for answerOldest() or for the close.
    void dispatch(HelperCall call, HelperConnection::ReplyHandler handler) {
        if (auto reply = record(call)) {
            handler(std::move(*reply));
        } else {
            pending_.emplace_back(call.connection, std::move(handler));
        }
    }
    void endCallsOf(int connection) {
        // Works in two passes: first take this connection's handlers out, then call them. Calling
        // them during the walk could change pending_ and invalidate the iterator. With calls
        // waiting on connections 1, 2, 1, closing 1 ends the first and third in that order and
        // leaves the second.
        std::deque<std::pair<int, HelperConnection::ReplyHandler>> ended;
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->first == connection) {
                ended.push_back(std::move(*it));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [id, handler] : ended) {
            handler(busError("Connection closed"));
        }
    }
    // Spells the journal entries. The blocking call gets a Sync suffix, so a test about order can
    // tell it from the asynchronous one.
    static std::string describe(const HelperCall& c) {
        switch (c.method) {
            case HelperCall::Method::SetDisableSleep:
                return c.disable ? "helper.setDisableSleep(1)" : "helper.setDisableSleep(0)";
            case HelperCall::Method::SleepDisplayNow:
                return "helper.sleepDisplayNow";
            case HelperCall::Method::HelperVersion:
                return "helper.version";
            case HelperCall::Method::SetDisableSleepBlocking:
                return c.disable ? "helper.setDisableSleepSync(1)"
                                 : "helper.setDisableSleepSync(0)";
        }
        return "?";
    }

    ManualQueue& queue_;
    Journal& journal_;
    // Connection number and reply handler of each unanswered call, oldest at the front.
    std::deque<std::pair<int, HelperConnection::ReplyHandler>> pending_;
};

// MARK: Service manager

class FakeServiceManager final : public ServiceManager {
  public:
    explicit FakeServiceManager(Journal& j) : journal_(j) {}

    long rawStatus = 1;            // what status() answers
    // Set this before registering to play a registration that succeeds yet leaves a different
    // status.
    long statusAfterRegister = 1;  // what a successful registration leaves
    // Stays in force until the test clears it, so repeated attempts keep failing.
    std::optional<ServiceError> registerError;
    std::optional<ServiceError> unregisterError;
    int registers = 0;
    int unregisters = 0;

    long status() override { return rawStatus; }
    std::optional<ServiceError> registerService() override {
        // Counted and journalled before the error check, so failed attempts show up too. An error
        // leaves rawStatus as it was.
        ++registers;
        journal_.add("service.register");
        if (registerError)
            return registerError;
        rawStatus = statusAfterRegister;
        return std::nullopt;
    }
    std::optional<ServiceError> unregisterService() override {
        ++unregisters;
        journal_.add("service.unregister");
        if (unregisterError)
            return unregisterError;
        // Only a successful removal changes the status; registering again replaces it with
        // statusAfterRegister.
        rawStatus = 0;
        return std::nullopt;
    }

  private:
    Journal& journal_;
};

// MARK: Conditions

class FakePowerAssertions final : public PowerAssertions {
  public:
    explicit FakePowerAssertions(Journal& j) : journal_(j) {}
    // Holds what is in force now, whereas creates and releases count every request made so far.
    std::map<std::uint32_t, std::string> held;  // id -> type
    int creates = 0;
    int releases = 0;

    void create(const std::string& type, int, const std::string&, Created done) override {
        ++creates;
        // Numbers start at 1 and are not reused after a release, so a stale id cannot hit a newer
        // assertion.
        const std::uint32_t id = nextId_++;
        held[id] = type;
        journal_.add("assertion.create " + type);
        // Completes inside create(), after the assertion is in held, so a callback that calls
        // holds() already finds it.
        done(0, id);
    }
    void release(std::uint32_t id) override {
        ++releases;
        // The type is read from the map, so the entry must go in the journal before the erase. An
        // id that is not held is journalled with an empty type.
        journal_.add("assertion.release " + held[id]);
        held.erase(id);
    }
    bool holds(const std::string& type) const {
        // Two assertions of one type have separate ids, so this stays true until both are
        // released.
        for (const auto& [id, t] : held) {
            if (t == type)
                return true;
        }
        return false;
    }

  private:
    Journal& journal_;
    std::uint32_t nextId_ = 1;
};

class FakeThermalSource final : public ThermalSource {
  public:
    int value = 0;
    Observers observers;
    int state() override { return value; }
    std::unique_ptr<Subscription> observe(std::function<void()> f) override {
        return observers.add(std::move(f));
    }
    void change(int to) {
        // The value changes before observers run, since they may read state() from the callback.
        // Passing the current value still notifies; assigning value directly changes the reading
        // without a notification.
        value = to;
        observers.fire();
    }
};

class FakePowerSource final : public PowerSource {
  public:
    // Begins on mains at 100 percent. Assign an empty optional here to play a failed reading, as
    // change() accepts only a real snapshot.
    std::optional<PowerSnapshot> snap = mains(100);
    Observers observers;

    static PowerSnapshot mains(long percent) { return make("AC Power", percent); }
    static PowerSnapshot battery(long percent) { return make("Battery Power", percent); }
    // Builds one internal battery that is not charging. mains(20) and battery(20) differ only in
    // the providing type; the charge is 20 in both.
    static PowerSnapshot make(const std::string& providing, long percent) {
        PowerSourceDescription d;
        d.type = "InternalBattery";
        d.currentCapacity = percent;
        d.isCharging = false;
        PowerSnapshot s;
        s.providingType = providing;
        s.sources = std::vector<std::optional<PowerSourceDescription>>{d};
        return s;
    }

    std::optional<PowerSnapshot> snapshot() override { return snap; }
    std::unique_ptr<Subscription> observe(std::function<void()> f) override {
        return observers.add(std::move(f));
    }
    void change(PowerSnapshot s) {
        // Stored first, so that a callback calling snapshot() gets the new reading.
        snap = std::move(s);
        observers.fire();
    }
};

class FakeLidSource final : public LidSource {
  public:
    // Set to empty for a reading without an answer. readClamshell() passes it on immediately,
    // before returning.
    std::optional<bool> closed = false;
    void readClamshell(Answer answer) override { answer(closed); }
};

class FakeDisplaySource final : public DisplaySource {
  public:
    // Starts with one display online. An empty optional and an empty vector are distinct, so a
    // test can tell no list from a list without displays.
    std::optional<std::vector<OnlineDisplay>> displays =
        std::vector<OnlineDisplay>{OnlineDisplay{true}};
    std::optional<std::vector<OnlineDisplay>> onlineDisplays() override { return displays; }
};

class FakeExecutableLocation final : public ExecutableLocation {
  public:
    std::string path = "/usr/bin/roduvera";
    std::string resolvedPath() override { return path; }
};

// MARK: User interface

// Answers alerts as a user would; unless told otherwise the user presses Return.
class FakeAlerts final : public Alerts {
  public:
    explicit FakeAlerts(Journal& j) : journal_(j) {}
    std::vector<AlertSpec> shown;
    // Used up front to back, one for each alert. With a single answer queued, the first alert
    // returns it and the second falls back to the first button.
    std::deque<int> answers;
    std::function<void(const AlertSpec&)> onShow;

    int runModal(const AlertSpec& alert) override {
        shown.push_back(alert);
        journal_.add("alert " + alert.message);
        // Runs before the answer is chosen, so the hook can inspect the state behind the alert and
        // even queue the answer for this very alert.
        if (onShow)
            onShow(alert);
        if (answers.empty())
            return kAlertFirstButtonReturn;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }

  private:
    Journal& journal_;
};

class FakeShell final : public AppShell {
  public:
    explicit FakeShell(Journal& j) : journal_(j) {}
    std::function<void()> onTerminate;  // the toolkit's will-terminate call
    int activations = 0;
    int terminations = 0;
    int regularPolicy = 0;
    int editMenus = 0;
    int aboutPanels = 0;
    std::vector<std::string> openedFolders;

    void activate() override {
        ++activations;
        journal_.add("shell.activate");
    }
    void terminate() override {
        ++terminations;
        journal_.add("shell.terminate");
        // Runs after the count and the journal entry, so whatever the hook records comes after
        // shell.terminate. Control then returns to the caller and the test process goes on.
        if (onTerminate)
            onTerminate();
    }
    void setRegularActivationPolicy() override {
        ++regularPolicy;
        journal_.add("shell.regular");
    }
    void installEditMenu() override {
        ++editMenus;
        journal_.add("shell.editMenu");
    }
    void showAboutPanel() override {
        ++aboutPanels;
        journal_.add("shell.about");
    }
    void openFolder(const std::string& path) override {
        openedFolders.push_back(path);
        journal_.add("shell.open " + path);
    }

  private:
    Journal& journal_;
};

class FakeUpdater final : public Updater {
  public:
    explicit FakeUpdater(Journal& j) : journal_(j) {}
    int checks = 0;
    void checkForUpdates() override {
        ++checks;
        journal_.add("updater.check");
    }

  private:
    Journal& journal_;
};

class FakeMenuItem final : public MenuItem {
  public:
    std::string title;
    std::string key;
    // Call this to play a click. Nothing here consults enabled or hidden first, so a test that
    // cares must check them itself.
    std::function<void()> action;
    bool separator = false;
    bool checked = false;
    bool enabled = true;
    bool hidden = false;

    void setTitle(const std::string& t) override { title = t; }
    void setChecked(bool c) override { checked = c; }
    void setEnabled(bool e) override { enabled = e; }
    void setHidden(bool h) override { hidden = h; }
};

class FakeStatusMenu final : public StatusMenu {
  public:
    std::vector<std::unique_ptr<FakeMenuItem>> items;
    std::function<void()> willOpen;

    MenuItem* addItem(const std::string& title, const std::string& key,
                      std::function<void()> action) override {
        // The menu owns the item and the caller gets a plain pointer. Because the vector holds
        // pointers, that address stays valid when later items make it reallocate.
        auto item = std::make_unique<FakeMenuItem>();
        item->title = title;
        item->key = key;
        item->action = std::move(action);
        items.push_back(std::move(item));
        return items.back().get();
    }
    void addSeparator() override {
        auto item = std::make_unique<FakeMenuItem>();
        item->separator = true;
        items.push_back(std::move(item));
    }
    void setOnWillOpen(std::function<void()> handler) override { willOpen = std::move(handler); }

    // The menu as the user opens it.
    void open() {
        // Gives the application its chance to refresh the items, so open the menu before reading
        // titles or check marks that are updated on opening.
        if (willOpen)
            willOpen();
    }
    // Separators take an index too, and an index past the end throws.
    FakeMenuItem* at(std::size_t i) { return items.at(i).get(); }
    FakeMenuItem* find(const std::string& title) {
        // Compares current titles, so an item renamed through setTitle() is found only under its
        // new name. The first match wins, and null means there is none.
        for (auto& i : items) {
            if (!i->separator && i->title == title)
                return i.get();
        }
        return nullptr;
    }
};

class FakeStatusItem final : public StatusItem {
  public:
    explicit FakeStatusItem(Journal& j) : journal_(j) {}
    bool button = true;
    std::optional<StatusIcon> icon;
    // Grows even when the same icon is set again, which lets a test notice redundant updates.
    int iconSets = 0;
    // Not owned: the pointer is usable only while the menu's owner keeps it.
    StatusMenu* menu = nullptr;

    bool hasButton() override { return button; }
    void setIcon(StatusIcon i) override {
        icon = i;
        ++iconSets;
        journal_.add(i == StatusIcon::Coloured ? "icon.coloured" : "icon.template");
    }
    void setMenu(StatusMenu* m) override { menu = m; }

  private:
    Journal& journal_;
};

class FakeStatusBar final : public StatusBar {
  public:
    explicit FakeStatusBar(Journal& j) : journal_(j) {}
    // Points into an object that the caller of createStatusItem() owns, so it dangles once that
    // owner lets go. Creating another item replaces it; menu works the same way.
    FakeStatusItem* item = nullptr;
    FakeStatusMenu* menu = nullptr;
    bool itemWithoutButton = false;

    std::unique_ptr<StatusItem> createStatusItem() override {
        auto i = std::make_unique<FakeStatusItem>(journal_);
        // Read at creation, so itemWithoutButton must be set before the application asks for its
        // item.
        i->button = !itemWithoutButton;
        item = i.get();
        journal_.add("statusbar.item");
        return i;
    }
    std::unique_ptr<StatusMenu> createMenu() override {
        auto m = std::make_unique<FakeStatusMenu>();
        menu = m.get();
        journal_.add("statusbar.menu");
        return m;
    }

  private:
    Journal& journal_;
};

// MARK: Windows

class FakeSettingsWindow final : public SettingsWindowPort {
  public:
    explicit FakeSettingsWindow(Journal& j) : journal_(j) {}
    int shows = 0;
    void show() override {
        ++shows;
        journal_.add("settings.show");
    }
    void close() override { journal_.add("settings.close"); }

  private:
    Journal& journal_;
};

class FakeOnboardingWindow final : public OnboardingWindowPort {
  public:
    explicit FakeOnboardingWindow(Journal& j) : journal_(j) {}
    int shows = 0;
    // Kept from the latest show() so that a test can ask the question and press the button as the
    // window would.
    std::function<bool()> isEnabled;
    std::function<void()> openLoginItems;
    void show(std::function<bool()> e, std::function<void()> o) override {
        ++shows;
        journal_.add("onboarding.show");
        isEnabled = std::move(e);
        openLoginItems = std::move(o);
    }

  private:
    Journal& journal_;
};

class FakePreparingWindow final : public PreparingWindowPort {
  public:
    explicit FakePreparingWindow(Journal& j) : journal_(j) {}
    enum class Face { Waiting, Failed, NeedsMove };
    PreparingModel preparing;
    bool visible = false;
    std::vector<std::string> calls;

    PreparingModel& model() override { return preparing; }
    void showPreparing() override {
        // Both flags are reset because the same model serves all faces; a leftover from an earlier
        // failure would keep face() from reporting Waiting.
        preparing.setFailed(false);
        preparing.setNeedsMove(false);
        present("showPreparing");
    }
    void showFailed() override {
        preparing.setNeedsMove(false);
        preparing.setFailed(true);
        present("showFailed");
    }
    void showFailedNeedsMove(bool onDiskImage) override {
        // Sets both flags, as needing a move is a kind of failure in this model.
        preparing.setFailed(true);
        preparing.setNeedsMove(true);
        preparing.setOnDiskImage(onDiskImage);
        present(onDiskImage ? "showFailedNeedsMove(diskImage)" : "showFailedNeedsMove");
    }
    void close() override {
        // Leaves the model's flags alone, so face() still tells what was last shown.
        visible = false;
        calls.push_back("close");
        journal_.add("preparing.close");
    }
    Face face() const {
        // Asked first, because showFailedNeedsMove() also sets failed; the other order would
        // report Failed.
        if (preparing.needsMove())
            return Face::NeedsMove;
        return preparing.failed() ? Face::Failed : Face::Waiting;
    }

  private:
    // Common end of the show methods, called after the model is updated. The same text goes to
    // calls as it is and to the journal with a prefix, as in preparing.showFailed.
    void present(const std::string& what) {
        visible = true;
        calls.push_back(what);
        journal_.add("preparing." + what);
    }
    Journal& journal_;
};

class FakeLoginItemsWindow final : public LoginItemsWindowPort {
  public:
    explicit FakeLoginItemsWindow(Journal& j) : journal_(j) {}
    int shows = 0;
    // What happens while the window is open: events go on under the wait.
    std::function<void()> whileOpen;
    void show() override {
        ++shows;
        journal_.add("loginItems.show");
    }
    void waitUntilClosed() override {
        journal_.add("loginItems.waitUntilClosed");
        // The wait lasts exactly as long as this hook. Without one it ends at once, as if the user
        // had closed the window immediately.
        if (whileOpen)
            whileOpen();
    }

  private:
    Journal& journal_;
};

}  // namespace roduvera::testing
