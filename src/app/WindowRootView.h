#pragma once

#include <memory>

#include <QVariantMap>

class QQmlEngine;
class QQuickItem;
class QQuickWindow;

namespace app {

// An engine that finds the views' compiled module (Qt 6.4 does not look there by itself).
std::unique_ptr<QQmlEngine> makeViewsEngine();

// The view at `url` made with `properties`, laid into `window`'s content and kept at its size;
// nullptr, with a warning that names `what`, when the module does not hold it. Main thread.
std::unique_ptr<QQuickItem> loadRootView(QQuickWindow& window, QQmlEngine& engine, const char* url,
                                         const QVariantMap& properties, const char* what);

}  // namespace app
