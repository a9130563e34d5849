#include "viewer/StreamViewerWindow/StreamMenuEntry.h"

#include <QVariant>

namespace viewer {

QString StreamMenuEntry::kindName() const {
    switch (kind) {
        case Kind::section:
            return QStringLiteral("section");
        case Kind::button:
            return QStringLiteral("button");
        case Kind::divider:
            return QStringLiteral("divider");
        case Kind::text:
            return QStringLiteral("text");
    }
    return {};
}

StreamMenuEntry StreamMenuEntry::section(const QString& title) {
    StreamMenuEntry entry;
    entry.kind = Kind::section;
    entry.text = title;
    return entry;
}

StreamMenuEntry StreamMenuEntry::divider() {
    StreamMenuEntry entry;
    entry.kind = Kind::divider;
    return entry;
}

StreamMenuEntry StreamMenuEntry::textRow(const QString& text) {
    StreamMenuEntry entry;
    entry.kind = Kind::text;
    entry.text = text;
    return entry;
}

StreamMenuEntry StreamMenuEntry::button(const QString& text, const QString& symbol,
                                        StreamMenuAction action, bool enabled, bool checked) {
    StreamMenuEntry entry;
    entry.text = text;
    entry.symbol = symbol;
    entry.action = action;
    entry.enabled = enabled;
    entry.checked = checked;
    return entry;
}

QVariantList toVariantList(const StreamMenu& menu) {
    QVariantList list;
    for (const StreamMenuEntry& entry : menu)
        list.append(QVariant::fromValue(entry));
    return list;
}

}  // namespace viewer
