/*
 * Builds a QML item tree from a URL and keeps it as large as a window's content area. The engine
 * must come first, since its import path lets the component find the compiled module. The caller
 * owns both the engine and the returned item.
 */
#include "app/WindowRootView.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

namespace app {

std::unique_ptr<QQmlEngine> makeViewsEngine() {
    auto engine = std::make_unique<QQmlEngine>();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    return engine;
}

std::unique_ptr<QQuickItem> loadRootView(QQuickWindow& window, QQmlEngine& engine, const char* url,
                                         const QVariantMap& properties, const char* what) {
    QQmlComponent component(&engine, QUrl(QString::fromLatin1(url)));
    QObject* created =
        component.isReady() ? component.createWithInitialProperties(properties) : nullptr;
    // An object that is not an item casts to null here, so the failure branch deletes it through
    // the raw pointer.
    std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(created));
    if (!root) {
        qWarning("Quorix: the %s's views did not load: %s", what,
                 qPrintable(component.errorString()));
        delete created;
        return nullptr;
    }
    QQuickItem* content = window.contentItem();
    root->setParentItem(content);
    QQuickItem* item = root.get();
    const auto fill = [item, content] { item->setSize(content->size()); };
    fill();
    // With the item as context, both connections end when it is destroyed.
    QObject::connect(content, &QQuickItem::widthChanged, item, fill);
    QObject::connect(content, &QQuickItem::heightChanged, item, fill);
    return root;
}

}  // namespace app
