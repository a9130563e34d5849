/*
 * Runs platform::DBusKeepAwake against a fixture process that plays the screen saver and logind
 * services, and checks both the answers it gives and what the services see. The fixture prints one
 * JSON line for a client's action; FakeInhibitors::next() reads it while the main loop runs, and
 * the test compares it with an object built by inhibit(), logindInhibit() and the like. Request
 * makes an acquire and records its answer, which arrives through that same main loop. Events come
 * out in the order they happened, so a test has to read them in that order, and an empty object
 * stands for silence.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QJsonDocument>
#include <QJsonObject>

#include "HelperProcess.h"
#include "MainLoop.h"
#include "base/MainQueue.h"
#include "platform/linux/DBusKeepAwake.h"

// Shows the events compared below as the fixture printed them.
QT_BEGIN_NAMESPACE
void PrintTo(const QJsonObject& object, std::ostream* out) {
    *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
QT_END_NAMESPACE

namespace {

using namespace std::chrono_literals;

const QString kReason = QStringLiteral("Quorix Host Keep-Awake: a viewer is connected");

// The fixture's inhibitors (tests/fixtures/fake-inhibitors.py) until the object goes. Every
// `services` entry is "screensaver=MODE" or "logind=MODE".
class FakeInhibitors {
public:
    // Returns only once the fixture has reported ready, so a keep-awake used afterwards finds its
    // services in place. A wrong line or none within 15 s throws, with the fixture's log in the
    // message.
    FakeInhibitors(const support::ScratchFolder& folder, std::vector<std::string> services)
        : process_("/usr/bin/python3", withScript(std::move(services)),
                   folder.file("inhibitors.log"),
                   support::HelperOptions{.environment = {}, .talk = true}) {
        const auto ready = process_.readLine(15s);
        if (ready != R"({"ready": true})")
            throw std::runtime_error("the fake inhibitors did not start:\n" + process_.log());
    }

    // The next thing a client did there, the main loop running meanwhile; empty when nothing
    // happened within the limit.
    QJsonObject next(std::chrono::milliseconds limit = 10s) {
        // Each look at the pipe waits only 5 ms, so the main loop gets its turn in between; one
        // long read here would hold up the callbacks the keep-awake needs to make progress.
        std::optional<std::string> line;
        support::runMainQueueUntil(limit, [&] {
            line = process_.readLine(5ms);
            return line.has_value();
        });
        return line ? QJsonDocument::fromJson(QByteArray::fromStdString(*line)).object()
                    : QJsonObject();
    }

private:
    // The interpreter takes its first argument as the script, so the path goes in front and the
    // service entries become the script's own arguments.
    static std::vector<std::string> withScript(std::vector<std::string> services) {
        services.insert(services.begin(), std::string(FIXTURES_DIR) + "/fake-inhibitors.py");
        return services;
    }

    support::HelperProcess process_;
};

// The tests expect cookies to count up from 7001 for each fixture process, so a second inhibit
// there is 7002. A refused inhibit is reported with its cookie too.
QJsonObject inhibit(int cookie) {
    return {
        {"event", "inhibit"}, {"cookie", cookie}, {"application", "Quorix"}, {"reason", kReason}};
}
QJsonObject uninhibit(int cookie) {
    return {{"event", "uninhibit"}, {"cookie", cookie}};
}
// The number counts logind's inhibitors from 1, and logindClosed() names the same one when its
// descriptor closes.
QJsonObject logindInhibit(int number, const char* what = "idle") {
    return {{"event", "logind-inhibit"}, {"number", number}, {"what", what},
            {"who", "Quorix"},           {"why", kReason},   {"mode", "block"}};
}
QJsonObject logindClosed(int number) {
    return {{"event", "logind-closed"}, {"number", number}};
}

// One acquire and what its `done` was told. Shared with the callback, so that a call after
// the test has moved on is still counted and harms nothing.
class Request {
public:
    // The callback holds its own reference to the answers and none to this object, so a Request
    // may be a temporary that dies before or after `done` runs.
    Request(platform::KeepAwake& keepAwake, const QString& reason = kReason)
        : answers_(std::make_shared<Answers>()) {
        keepAwake.acquire(reason, [answers = answers_](std::optional<uint32_t> id) {
            ++answers->calls;
            answers->id = id;
            // Once false this stays false, so a single call off the main thread shows even if a
            // later one is on it.
            answers->onMainThread = answers->onMainThread && base::isMainThread();
        });
    }

    int calls() const { return answers_->calls; }

    // The answer, once `done` has run; the main loop runs until then.
    std::optional<uint32_t> answer() {
        // EXPECT rather than ASSERT, as ASSERT can only return from a void function. On a timeout
        // the checks below still run and the empty answer is returned.
        EXPECT_TRUE(support::runMainQueueUntil(15s, [&] { return calls() > 0; }))
            << "done never ran";
        EXPECT_EQ(calls(), 1);
        EXPECT_TRUE(answers_->onMainThread);
        return answers_->id;
    }

    // An id of 0 counts as a failure here, and 0 is also what comes back when nothing was granted,
    // so the caller goes on with an id that holds nothing.
    uint32_t granted() {
        const auto id = answer();
        EXPECT_TRUE(id.has_value());
        EXPECT_NE(id.value_or(0), 0u);
        return id.value_or(0);
    }

private:
    struct Answers {
        int calls = 0;
        std::optional<uint32_t> id;
        bool onMainThread = true;
    };
    std::shared_ptr<Answers> answers_;
};

// Nothing should reach the services in this time.
constexpr auto kQuiet = 300ms;

TEST(DBusKeepAwake, HoldsTheScreenSaverInhibitorUntilReleased) {
    support::ScratchFolder folder;
    FakeInhibitors fake(folder, {"screensaver=grant", "logind=grant"});
    platform::DBusKeepAwake keepAwake;

    // A worker thread asks; the answer still comes on the main thread.
    std::unique_ptr<Request> request;
    // Joining first makes `request` visible to the main thread without a race. The main loop
    // stands still until then, so the answer is awaited only in granted().
    std::thread([&] { request = std::make_unique<Request>(keepAwake); }).join();
    const uint32_t id = request->granted();
    EXPECT_EQ(fake.next(), inhibit(7001));
    // Logind would grant too, so silence here shows that it was not asked once the screen saver
    // had said yes.
    EXPECT_EQ(fake.next(kQuiet), QJsonObject()) << "held once, by the screen saver alone";

    keepAwake.release(id);
    EXPECT_EQ(fake.next(), uninhibit(7001));
}

// With `screenSaverAsked` the screen saver's inhibit has to be read before logind's, as a refusal
// is still an event. Without a screen saver, logind's is the first event.
struct FallbackCase {
    const char* name;
    std::vector<std::string> services;
    bool screenSaverAsked;
};

void PrintTo(const FallbackCase& c, std::ostream* out) {
    *out << c.name;
}

class DBusKeepAwakeFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(DBusKeepAwakeFallback, LogindHoldsItUntilReleaseClosesItsDescriptor) {
    support::ScratchFolder folder;
    FakeInhibitors fake(folder, GetParam().services);
    platform::DBusKeepAwake keepAwake;

    Request request(keepAwake);
    const uint32_t id = request.granted();
    if (GetParam().screenSaverAsked) {
        EXPECT_EQ(fake.next(), inhibit(7001));
    }
    EXPECT_EQ(fake.next(), logindInhibit(1));
    EXPECT_EQ(fake.next(kQuiet), QJsonObject()) << "the descriptor stays open while held";

    keepAwake.release(id);
    EXPECT_EQ(fake.next(), logindClosed(1));
}

// The names become part of the test names, where GoogleTest takes only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    DBusKeepAwake, DBusKeepAwakeFallback,
    ::testing::Values(
        FallbackCase{"WithoutAScreenSaver", {"logind=grant"}, false},
        FallbackCase{"WhenTheScreenSaverRefuses", {"screensaver=refuse", "logind=grant"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DBusKeepAwake, TheSleepKindHoldsLogindsSleepInhibitorAndAsksNoScreenSaver) {
    support::ScratchFolder folder;
    // Declared outside the block so that one object lives through both fixtures: the first with
    // logind, the second without it.
    platform::DBusKeepAwake keepAwake(platform::DBusKeepAwake::Kind::sleep);
    {
        FakeInhibitors fake(folder, {"screensaver=grant", "logind=grant"});
        Request request(keepAwake);
        const uint32_t id = request.granted();
        EXPECT_EQ(fake.next(), logindInhibit(1, "sleep"));
        EXPECT_EQ(fake.next(kQuiet), QJsonObject()) << "held until released, no screen saver";
        keepAwake.release(id);
        EXPECT_EQ(fake.next(), logindClosed(1));
    }
    // Without logind nothing is held, and the answer says so.
    FakeInhibitors saverOnly(folder, {"screensaver=grant"});
    Request unanswered(keepAwake);
    EXPECT_EQ(unanswered.answer(), std::nullopt);
}

// Also run without any bus at all (see CMakeLists.txt).
TEST(DBusKeepAwake, WithNoInhibitorAnywhereTheAnswerIsNone) {
    platform::DBusKeepAwake keepAwake;
    Request request(keepAwake);
    // The main loop has not run since acquire, so a count above 0 could only come from a call made
    // inside it.
    EXPECT_EQ(request.calls(), 0) << "done runs later, never inside acquire";
    EXPECT_EQ(request.answer(), std::nullopt);
}

TEST(DBusKeepAwake, WhenBothRefuseTheAnswerIsNone) {
    support::ScratchFolder folder;
    FakeInhibitors fake(folder, {"screensaver=refuse", "logind=refuse"});
    platform::DBusKeepAwake keepAwake;

    Request request(keepAwake);
    // The answer is awaited first; the two events wait in the pipe meanwhile and are then read in
    // order, screen saver before logind.
    EXPECT_EQ(request.answer(), std::nullopt);
    EXPECT_EQ(fake.next(), inhibit(7001));
    EXPECT_EQ(fake.next(), logindInhibit(1));
}

TEST(DBusKeepAwake, ReleasingAnUnknownOrReleasedIdChangesNothing) {
    support::ScratchFolder folder;
    FakeInhibitors fake(folder, {"screensaver=grant"});
    platform::DBusKeepAwake keepAwake;
    platform::DBusKeepAwake other;

    // The Request is gone at the end of this statement, yet the inhibitor stays: it belongs to the
    // keep-awake and is given back by id.
    const uint32_t first = Request(keepAwake).granted();
    EXPECT_EQ(fake.next(), inhibit(7001));
    const uint32_t second = Request(keepAwake).granted();
    EXPECT_EQ(fake.next(), inhibit(7002));
    EXPECT_NE(first, second);

    keepAwake.release(0);
    // A number above both ids, so it matches neither: ids 1 and 2 would give 103.
    keepAwake.release(first + second + 100);
    // An id means something only to the object that granted it. The second inhibitor is still held
    // after this, as its uninhibit at the end shows.
    other.release(second);
    EXPECT_EQ(fake.next(kQuiet), QJsonObject());

    keepAwake.release(first);
    EXPECT_EQ(fake.next(), uninhibit(7001));
    keepAwake.release(first);
    EXPECT_EQ(fake.next(kQuiet), QJsonObject());

    keepAwake.release(second);
    EXPECT_EQ(fake.next(), uninhibit(7002));
}

// `asked` is the event that must arrive before the keep-awake is destroyed, and `givenBack` the
// one that must follow its destruction.
struct GoneCase {
    const char* name;
    std::vector<std::string> services;
    bool answeredFirst;  // else the answer is still on its way when the keep-awake goes
    QJsonObject asked;
    QJsonObject givenBack;
};

void PrintTo(const GoneCase& c, std::ostream* out) {
    *out << c.name;
}

class DBusKeepAwakeGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(DBusKeepAwakeGone, GivesBackWhatItHoldsOrIsGrantedLater) {
    support::ScratchFolder folder;
    FakeInhibitors fake(folder, GetParam().services);
    auto keepAwake = std::make_unique<platform::DBusKeepAwake>();

    Request request(*keepAwake);
    if (GetParam().answeredFirst) {
        request.granted();
    }
    // Waiting for this event makes sure the request has reached the service before the keep-awake
    // goes. In the slow cases the grant is then still to come.
    EXPECT_EQ(fake.next(), GetParam().asked);
    keepAwake.reset();
    EXPECT_EQ(fake.next(), GetParam().givenBack);
    EXPECT_EQ(fake.next(kQuiet), QJsonObject());
    // A grant that arrives after the keep-awake is gone is handed back without calling `done`, so
    // the count stays 0; an earlier answer is not repeated, so it stays 1.
    EXPECT_EQ(request.calls(), GetParam().answeredFirst ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    DBusKeepAwake, DBusKeepAwakeGone,
    ::testing::Values(
        GoneCase{
            "HeldByTheScreenSaver", {"screensaver=grant"}, true, inhibit(7001), uninhibit(7001)},
        GoneCase{"GrantedLateByTheScreenSaver",
                 {"screensaver=slow"},
                 false,
                 inhibit(7001),
                 uninhibit(7001)},
        GoneCase{"HeldByLogind", {"logind=grant"}, true, logindInhibit(1), logindClosed(1)},
        GoneCase{"GrantedLateByLogind", {"logind=slow"}, false, logindInhibit(1), logindClosed(1)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
