/*
 * Turns the design's symbol names into characters of the icon font, and into ready-made icons for
 * places that need pixels. Both the text and the icon path go through one lookup in a constant
 * table, so a symbol added there becomes available to both at once. An unknown name is not an
 * error: it comes back as no value, an empty string or a null icon, depending on the method asked.
 * Nothing here changes after start-up, so no call depends on an earlier one.
 */
#include "ui/Icons.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>

#include <array>
#include <utility>

namespace ui {

namespace {

// Design symbol name → Material Icons code point.
constexpr std::array<std::pair<const char*, char16_t>, 71> kGlyphs{{
    {"app.badge.fill", 0xe5c3},                           // apps
    {"archivebox", 0xe149},                               // archive
    {"arrow.clockwise", 0xe5d5},                          // refresh
    {"arrow.down.circle", 0xf181},                        // arrow_circle_down
    {"arrow.down.circle.fill", 0xf181},                   // arrow_circle_down
    {"arrow.up.arrow.down", 0xe8d5},                      // swap_vert
    {"arrow.up.arrow.down.circle.fill", 0xe8d6},          // swap_vertical_circle
    {"arrow.up.circle.fill", 0xf182},                     // arrow_circle_up
    {"arrow.up.doc.fill", 0xe9fc},                        // upload_file
    {"arrow.up.left.and.arrow.down.right", 0xf1ce},       // open_in_full
    {"aspectratio", 0xe85b},                              // aspect_ratio
    {"bolt.fill", 0xea0b},                                // bolt
    {"bolt.horizontal", 0xe8d4},                          // swap_horiz
    {"bolt.horizontal.circle", 0xe932},                   // offline_bolt
    {"bolt.horizontal.circle.fill", 0xe932},              // offline_bolt
    {"checkmark", 0xe5ca},                                // check
    {"checkmark.circle.fill", 0xe86c},                    // check_circle
    {"chevron.down", 0xe5cf},                             // expand_more
    {"chevron.left", 0xe5cb},                             // chevron_left
    {"chevron.left.forwardslash.chevron.right", 0xe86f},  // code
    {"chevron.up.chevron.down", 0xe5d7},                  // unfold_more
    {"cloud", 0xe2bd},                                    // cloud
    {"command.square", 0xeae7},                           // keyboard_command_key
    {"command.square.fill", 0xe312},                      // keyboard
    {"cursorarrow.motionlines", 0xe323},                  // mouse
    {"desktopcomputer", 0xe30b},                          // desktop_mac
    {"display", 0xe30c},                                  // desktop_windows
    {"display.trianglebadge.exclamationmark", 0xe99d},    // desktop_access_disabled
    {"doc", 0xe24d},                                      // insert_drive_file
    {"doc.on.clipboard", 0xe14f},                         // content_paste
    {"doc.richtext", 0xe415},                             // picture_as_pdf
    {"doc.text", 0xe873},                                 // description
    {"ellipsis", 0xe5d3},                                 // more_horiz
    {"exclamationmark.circle.fill", 0xe000},              // error
    {"exclamationmark.triangle.fill", 0xe002},            // warning
    {"film", 0xe02c},                                     // movie
    {"folder", 0xe2c7},                                   // folder
    {"folder.badge.plus", 0xe2cc},                        // create_new_folder
    {"folder.badge.questionmark", 0xeb83},                // folder_off
    {"folder.fill", 0xe2c7},                              // folder
    {"house", 0xe88a},                                    // home
    {"icloud.and.arrow.up", 0xe2c3},                      // cloud_upload
    {"key", 0xe73c},                                      // key
    {"key.fill", 0xe0da},                                 // vpn_key
    {"lock.fill", 0xe897},                                // lock
    {"lock.shield", 0xe32a},                              // security
    {"magnifyingglass", 0xe8b6},                          // search
    {"menubar.dock.rectangle", 0xe069},                   // web_asset
    {"mic.fill", 0xe029},                                 // mic
    {"mic.slash", 0xe02b},                                // mic_off
    {"network", 0xe9f4},                                  // hub
    {"network.badge.shield.half.filled", 0xe32a},         // security
    {"photo", 0xe410},                                    // photo
    {"play.display", 0xe998},                             // connected_tv
    {"plus", 0xe145},                                     // add
    {"point.3.connected.trianglepath.dotted", 0xeacd},    // route
    {"rectangle.2.swap", 0xe933},                         // swap_horizontal_circle
    {"rectangle.connected.to.line.below", 0xeb2f},        // lan
    {"rectangle.on.rectangle", 0xe0e2},                   // screen_share
    {"scope", 0xe1b3},                                    // gps_fixed
    {"sparkles", 0xe65f},                                 // auto_awesome
    {"speaker.slash.fill", 0xe04f},                       // volume_off
    {"speaker.wave.2.fill", 0xe050},                      // volume_up
    {"terminal", 0xeb8e},                                 // terminal
    {"trash", 0xe872},                                    // delete
    {"tray.and.arrow.up", 0xe169},                        // unarchive
    {"waveform", 0xe1b8},                                 // graphic_eq
    {"waveform.path.ecg", 0xeaa2},                        // monitor_heart
    {"wifi", 0xe63e},                                     // wifi
    {"xmark", 0xe5cd},                                    // close
    {"xmark.circle.fill", 0xe5c9},                        // cancel
}};

}  // namespace

// Compares the name with each table entry in turn, exactly and with case, so "Folder" does not
// find "folder". The first match wins, which would hide a later entry of the same name. Different
// names may share a glyph: "folder" and "folder.fill" both give 0xe2c7.
std::optional<QChar> Icons::glyphFor(const QString& symbol) {
    // The table's written size must equal its number of entries. A larger size would still compile
    // and leave pairs with a null name at the end, which this loop would then compare too.
    for (const auto& [name, codePoint] : kGlyphs) {
        // One QChar is enough because the table's code points lie between 0xe000 and 0xf182,
        // inside a single UTF-16 unit. A code point above 0xffff would not fit the char16_t
        // column.
        if (symbol == QLatin1String(name))
            return QChar(codePoint);
    }
    return std::nullopt;
}

// Lists the names in table order, including those that share a glyph with another name, so the
// result has 71 entries, not one per distinct glyph.
QStringList Icons::symbolNames() {
    QStringList names;
    for (const auto& [name, codePoint] : kGlyphs)
        names << QString::fromLatin1(name);
    return names;
}

// Flattens a missing symbol to an empty string, so a view binding to it gets text without a
// character and needs no check for absence.
QString Icons::glyph(const QString& symbol) const {
    const std::optional<QChar> found = glyphFor(symbol);
    return found ? QString(*found) : QString();
}

// Paints the glyph once for each size instead of scaling one picture, so small icons get their own
// text rendering. It needs a running GUI application, as QPixmap does, and the icon font must be
// registered by then, because QFont otherwise silently substitutes another family.
QIcon Icons::symbolIcon(const QString& symbol) {
    const std::optional<QChar> found = glyphFor(symbol);
    if (!found)
        return {};
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        // A new pixmap has undefined contents, so it is cleared before drawing; the area around
        // the glyph then stays see-through.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        QFont font(family());
        // The size is set in pixels, not points, so the glyph matches the canvas whatever the
        // screen's resolution: 24 means a 24-pixel font on a 24-by-24 pixmap.
        font.setPixelSize(size);
        painter.setFont(font);
        // Trays sit on dark and light panels alike; a light glyph with a dark edge shows on both.
        painter.setPen(QColor(0x30, 0x30, 0x30));
        // The dark copy is shifted one pixel right and down and must be drawn first, since the
        // light copy then covers all but its edge. At size 16 its rectangle spans columns 1 to 16
        // while the pixmap ends at 15, so the outermost pixel is cut off.
        painter.drawText(QRect(1, 1, size, size), Qt::AlignCenter, QString(*found));
        painter.setPen(QColor(0xF5, 0xF5, 0xF5));
        painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString(*found));
        // Painting ends before the icon takes its copy, so the pixmap is no longer in use by a
        // painter when it is shared.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace ui
