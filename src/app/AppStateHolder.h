#pragma once

#include <array>

#include <QObject>

namespace app {

// The main window's tab selection, kept for the whole run (a hidden window keeps its tab).
class AppStateHolder final : public QObject {
    Q_OBJECT
    Q_PROPERTY(MainTab selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)

public:
    // The main window's tabs, in the order of the tab switch.
    enum class MainTab { devices, host, settings };
    Q_ENUM(MainTab)
    static constexpr std::array kAllTabs{MainTab::devices, MainTab::host, MainTab::settings};

    MainTab selectedTab() const { return selectedTab_; }
    void setSelectedTab(MainTab tab) {
        if (tab == selectedTab_)
            return;
        selectedTab_ = tab;
        emit selectedTabChanged();
    }

signals:
    void selectedTabChanged();

private:
    MainTab selectedTab_ = MainTab::devices;
};

using MainTab = AppStateHolder::MainTab;

}  // namespace app
