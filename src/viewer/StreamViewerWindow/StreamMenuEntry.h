#pragma once

#include <cstdint>
#include <vector>

#include <QList>
#include <QObject>
#include <QString>
#include <QVariantList>

#include "model/StreamTransportMode.h"
#include "model/VirtualDisplayPreset.h"

namespace viewer {

// What choosing a menu entry does, as a call on the stream session or the window.
struct StreamMenuAction {
    enum class Kind {
        none,
        selectRemoteDisplay,    // sendSelectRemoteDisplay(displayId)
        virtualDisplayChange,   // sendVirtualDisplayChange(flag, preset)
        matchWindowResolution,  // sendAdaptiveVirtualDisplayToMatchWindow()
        chooseTargetFps,        // chooseTargetFps(fps)
        selectTransport,        // selectedTransport = transport, then connect(false)
        togglePerfHud,          // perfStats.showPerfHud flipped
        toggleMic,              // toggleMic()
        setRelativeMouseLock,   // setRelativeMouseLock(flag)
        pushClipboard,          // sendLocalClipboard(true)
        maximize,               // the window's maximize action
        fallbackVNC,            // the onFallbackVNC callback
    };
    Kind kind = Kind::none;
    uint32_t displayId = 0;
    bool flag = false;
    model::VirtualDisplayPreset preset = model::VirtualDisplayPreset::fhd1080;
    int fps = 0;
    model::StreamTransportMode transport = model::StreamTransportMode::auto_;

    bool operator==(const StreamMenuAction&) const = default;
};

// One row of a menu: a section heading, a button, a divider or a plain text row.
struct StreamMenuEntry {
    Q_GADGET
    Q_PROPERTY(QString kind READ kindName)
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(QString symbol MEMBER symbol)
    Q_PROPERTY(bool enabled MEMBER enabled)
    Q_PROPERTY(bool checked MEMBER checked)
public:
    enum class Kind { section, button, divider, text };
    Kind kind = Kind::button;
    QString text;
    QString symbol;  // a symbol name of the icon table; empty for none
    bool enabled = true;
    bool checked = false;  // a check mark after the label
    StreamMenuAction action;

    bool operator==(const StreamMenuEntry&) const = default;
    QString kindName() const;

    static StreamMenuEntry section(const QString& title);
    static StreamMenuEntry divider();
    static StreamMenuEntry textRow(const QString& text);
    static StreamMenuEntry button(const QString& text, const QString& symbol,
                                  StreamMenuAction action, bool enabled = true,
                                  bool checked = false);
};

using StreamMenu = std::vector<StreamMenuEntry>;

QVariantList toVariantList(const StreamMenu& menu);

}  // namespace viewer
