// The start-up benchmark's reference: about the least a Qt Quick program does before its first
// window is on the screen, started the way Quorix starts (xcb, the OpenGL scene graph).

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData(R"(import QtQuick
Window {
    title: "Minimal Qt Quick"
    width: 700
    height: 520
    visible: true
    color: "#20242c"
    Text {
        anchors.centerIn: parent
        text: "Minimal Qt Quick"
        color: "white"
    }
}
)");
    if (engine.rootObjects().isEmpty())
        return 1;
    return QGuiApplication::exec();
}
