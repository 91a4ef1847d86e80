/*
 * Keeps a status bar item, its icon, tool tip and menu as plain fields that tests read directly.
 * FakeStatusBar creates the item, which holds the menu by value, and the same Journal is passed
 * down so that icon changes and menu building land in one order. Tests play the user through
 * open() and by calling an item's action.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Journal.h"
#include "Ui.h"

namespace roduvera::testing {

// The status bar family: the bar makes the item, the item holds its menu, the menu its items.
class FakeMenuItem final : public MenuItem {
  public:
    std::string title;
    std::string key;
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
    explicit FakeStatusMenu(Journal& j) : journal_(j) {}
    // Held by pointer so that the addresses returned by addItem() stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<FakeMenuItem>> items;
    std::function<void()> willOpen;

    MenuItem* addItem(const std::string& title, const std::string& key,
                      std::function<void()> action) override {
        journal_.add("menu.add");
        auto item = std::make_unique<FakeMenuItem>();
        item->title = title;
        item->key = key;
        item->action = std::move(action);
        items.push_back(std::move(item));
        return items.back().get();
    }
    void addSeparator() override {
        // The same event as addItem() writes, so counting "menu.add" gives items and separators
        // together.
        journal_.add("menu.add");
        auto item = std::make_unique<FakeMenuItem>();
        item->separator = true;
        items.push_back(std::move(item));
    }
    void setOnWillOpen(std::function<void()> handler) override { willOpen = std::move(handler); }

    // The menu as the user opens it.
    void open() {
        if (willOpen)
            willOpen();
    }
    // Separators count towards the index, and an index past the end throws std::out_of_range.
    FakeMenuItem* at(std::size_t i) { return items.at(i).get(); }
    // Matches the current title, so an item renamed with setTitle() is found only under its new
    // one. Hidden and disabled items are found too; with duplicate titles the first wins, and no
    // match gives nullptr.
    FakeMenuItem* find(const std::string& title) {
        for (auto& i : items) {
            if (!i->separator && i->title == title)
                return i.get();
        }
        return nullptr;
    }

  private:
    Journal& journal_;
};

class FakeStatusItem final : public StatusItem {
  public:
    explicit FakeStatusItem(Journal& j) : statusMenu(j), journal_(j) {}
    FakeStatusMenu statusMenu;
    std::optional<StatusIcon> icon;
    std::string toolTip;

    void setIcon(StatusIcon i) override {
        icon = i;
        journal_.add(i == StatusIcon::Coloured ? "icon.coloured" : "icon.template");
    }
    void setToolTip(const std::string& text) override { toolTip = text; }
    StatusMenu& menu() override { return statusMenu; }

  private:
    Journal& journal_;
};

class FakeStatusBar final : public StatusBar {
  public:
    explicit FakeStatusBar(Journal& j) : journal_(j) {}
    // Not owned: the caller of createStatusItem() owns the item, so this is valid only while that
    // caller keeps it. A further call points it at the newer item.
    FakeStatusItem* item = nullptr;

    std::unique_ptr<StatusItem> createStatusItem() override {
        auto i = std::make_unique<FakeStatusItem>(journal_);
        item = i.get();
        journal_.add("statusbar.item");
        return i;
    }

  private:
    Journal& journal_;
};

}  // namespace roduvera::testing
