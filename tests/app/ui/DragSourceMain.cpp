// A second X client for the drop tests: a small window that, once pressed, drags the URLs it was
// given (as text/uri-list) until the button is let go. It prints its X window's id once it
// shows, and the action the drop target chose at the end; the target reads the data after the
// drag has ended here, so it stays a few seconds more to hand it over.

#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <cstdio>

namespace {

class DragSource final : public QWidget {
public:
    explicit DragSource(QList<QUrl> urls) : urls_(std::move(urls)) {
        setWindowTitle(QStringLiteral("Drag source"));
        resize(120, 120);
    }

protected:
    void showEvent(QShowEvent*) override {
        std::printf("window %llu\n", static_cast<unsigned long long>(winId()));
        std::fflush(stdout);
    }
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls_);
        drag->setMimeData(data);
        const Qt::DropAction action = drag->exec(Qt::CopyAction);
        std::printf("dropped %d\n", static_cast<int>(action));
        std::fflush(stdout);
        QTimer::singleShot(std::chrono::seconds(5), qApp, &QCoreApplication::quit);
    }

private:
    QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i)
        urls.append(QUrl(QString::fromLocal8Bit(argv[i])));
    DragSource source(urls);
    source.move(900, 600);
    source.show();
    return QApplication::exec();
}
