#include "platform/linux/DBusKeepAwake.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusUnixFileDescriptor>
#include <QThreadPool>

#include <atomic>
#include <map>
#include <utility>
#include <variant>

#include "base/MainQueue.h"

namespace platform {

namespace {

const QString kScreenSaver = QStringLiteral("org.freedesktop.ScreenSaver");
const QString kScreenSaverPath = QStringLiteral("/org/freedesktop/ScreenSaver");
const QString kLogin1 = QStringLiteral("org.freedesktop.login1");
const QString kApplication = QStringLiteral("Quorix");
// A service that takes a call and never answers would otherwise hold up the fallback for Qt's
// default of 25 s.
constexpr int kCallTimeoutMs = 5000;

using Done = std::function<void(std::optional<uint32_t>)>;

struct ScreenSaverCookie {
    QDBusConnection bus;
    uint32_t cookie;
};

// Closing logind's file descriptor (when the last copy goes) ends its inhibitor.
using Hold = std::variant<ScreenSaverCookie, QDBusUnixFileDescriptor>;

// A screen saver cookie is handed back; logind's descriptor closes as `hold` goes.
void giveBack(Hold hold) {
    if (const auto* saver = std::get_if<ScreenSaverCookie>(&hold)) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            kScreenSaver, kScreenSaverPath, kScreenSaver, QStringLiteral("UnInhibit"));
        call << saver->cookie;
        saver->bus.send(call);
    }
}

// Ids are unique across instances, so that one handed to the wrong instance changes nothing.
uint32_t nextId() {
    static std::atomic<uint32_t> last{0};
    uint32_t id = 0;
    while (id == 0)
        id = ++last;
    return id;
}

void onMainThread(std::function<void()> task) {
    if (base::isMainThread())
        task();
    else
        base::mainQueue().async(std::move(task));
}

// `then` gets the bus on the main thread; the first connection to a bus is made on a worker
// thread, since it waits for the bus daemon's answer.
void withBus(QDBusConnection::BusType type, std::function<void(QDBusConnection)> then) {
    QThreadPool::globalInstance()->start([type, then = std::move(then)]() mutable {
        QDBusConnection bus = type == QDBusConnection::SessionBus ? QDBusConnection::sessionBus()
                                                                  : QDBusConnection::systemBus();
        base::mainQueue().async([bus, then = std::move(then)] { then(bus); });
    });
}

// `onReply` gets the reply or the error on the main thread. The watcher owns the call and
// deletes itself once it has been answered, whatever became of the caller.
void callAsync(const QDBusConnection& bus, const QDBusMessage& call,
               std::function<void(const QDBusMessage&)> onReply) {
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, kCallTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [onReply = std::move(onReply)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         onReply(finished->reply());
                     });
}

}  // namespace

// Touched on the main thread only, apart from `gone`.
struct DBusKeepAwake::State : std::enable_shared_from_this<State> {
    // Set at once by the destructor, whichever thread it runs on, so that no `done` starts
    // after it.
    explicit State(DBusKeepAwake::Kind kind) : kind(kind) {}

    const DBusKeepAwake::Kind kind;
    std::atomic<bool> gone = false;
    std::map<uint32_t, Hold> holds;

    void askScreenSaver(const QDBusConnection& bus, const QString& reason, Done done) {
        if (gone)
            return;
        if (!bus.isConnected()) {
            askLogind(reason, std::move(done));
            return;
        }
        QDBusMessage call = QDBusMessage::createMethodCall(kScreenSaver, kScreenSaverPath,
                                                           kScreenSaver, QStringLiteral("Inhibit"));
        call << kApplication << reason;
        callAsync(
            bus, call, [self = shared_from_this(), bus, reason, done](const QDBusMessage& reply) {
                if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == "u")
                    self->settle(ScreenSaverCookie{bus, reply.arguments().first().toUInt()}, done);
                else
                    self->askLogind(reason, done);
            });
    }

    void askLogind(const QString& reason, Done done) {
        if (gone)
            return;
        withBus(QDBusConnection::SystemBus, [self = shared_from_this(), reason,
                                             done = std::move(done)](QDBusConnection bus) {
            if (self->gone)
                return;
            if (!bus.isConnected()) {
                done(std::nullopt);
                return;
            }
            QDBusMessage call = QDBusMessage::createMethodCall(
                kLogin1, QStringLiteral("/org/freedesktop/login1"),
                QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
            call << (self->kind == DBusKeepAwake::Kind::sleep ? QStringLiteral("sleep")
                                                               : QStringLiteral("idle"))
                 << kApplication << reason << QStringLiteral("block");
            callAsync(bus, call, [self, done](const QDBusMessage& reply) {
                QDBusUnixFileDescriptor received;
                if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == "h")
                    received = reply.arguments().first().value<QDBusUnixFileDescriptor>();
                if (!received.isValid()) {
                    if (!self->gone)
                        done(std::nullopt);
                    return;
                }
                // Taken out of the reply, whose copies would keep it open as long as they last.
                QDBusUnixFileDescriptor own;
                own.giveFileDescriptor(received.takeFileDescriptor());
                self->settle(std::move(own), done);
            });
        });
    }

    void settle(Hold hold, const Done& done) {
        if (gone) {
            giveBack(std::move(hold));
            return;
        }
        const uint32_t id = nextId();
        holds.emplace(id, std::move(hold));
        done(id);
    }

    void release(uint32_t id) {
        const auto found = holds.find(id);
        if (found == holds.end())
            return;
        Hold hold = std::move(found->second);
        holds.erase(found);
        giveBack(std::move(hold));
    }

    void releaseAll() {
        for (auto& [id, hold] : std::exchange(holds, {}))
            giveBack(std::move(hold));
    }
};

DBusKeepAwake::DBusKeepAwake(Kind kind) : state_(std::make_shared<State>(kind)) {}

DBusKeepAwake::~DBusKeepAwake() {
    state_->gone = true;
    onMainThread([state = state_] { state->releaseAll(); });
}

void DBusKeepAwake::acquire(const QString& reason,
                            std::function<void(std::optional<uint32_t> id)> done) {
    if (state_->kind == Kind::sleep) {
        onMainThread([state = state_, reason, done = std::move(done)]() mutable {
            state->askLogind(reason, std::move(done));
        });
        return;
    }
    withBus(QDBusConnection::SessionBus,
            [state = state_, reason, done = std::move(done)](QDBusConnection bus) mutable {
                state->askScreenSaver(bus, reason, std::move(done));
            });
}

void DBusKeepAwake::release(uint32_t id) {
    onMainThread([state = state_, id] { state->release(id); });
}

std::shared_ptr<KeepAwake> makeSystemKeepAwake() {
    return std::make_shared<DBusKeepAwake>();
}

std::shared_ptr<KeepAwake> makeSystemSleepInhibitor() {
    return std::make_shared<DBusKeepAwake>(DBusKeepAwake::Kind::sleep);
}

}  // namespace platform
