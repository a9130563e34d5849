/*
 * Runs the service script and the API it calls as two local child processes, and tells tests where
 * to reach them. ApiStandIn comes first, since its port is known only once it reports ready; its
 * base() is then the apiBase given to ServiceRuntime, along with the script and the metadata from
 * serviceMetadata(). Both constructors block until the child prints one line with its address or
 * port, and record a test failure with the child's log if that line is missing or unexpected.
 * Afterwards a test sends requests to the runtime's base() and reads what reached the API through
 * requests() and faults().
 */
#pragma once

// The control-centre service script running in the Workers runtime (miniflare), and the
// stand-in of the Cloudflare API that its outbound calls reach.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include "HelperProcess.h"

namespace controlcentretest {

// RUNTIME_DIR is a string literal supplied by the build; run-service.mjs and node_modules are
// looked up under it.
inline constexpr const char* kRuntimeDir = RUNTIME_DIR;
inline constexpr const char* kAccountId = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kZoneId = "fedcba9876543210fedcba9876543210";

// Needs both the installed miniflare package and an executable node at the fixed path that
// ServiceRuntime starts, so a true result covers the two things the constructor relies on.
inline bool runtimeInstalled() {
    return QFile::exists(QStringLiteral(RUNTIME_DIR "/node_modules/miniflare/package.json")) &&
           access("/usr/bin/node", X_OK) == 0;
}

#define NEEDS_RUNTIME()                                                                     \
    do {                                                                                    \
        if (!controlcentretest::runtimeInstalled())                                         \
            QUORIX_E2E_SKIP("the Workers runtime is not installed (scripts/install-deps)"); \
    } while (0)

// The Cloudflare API stand-in; every request it got is a line of its log.
class ApiStandIn {
public:
    ApiStandIn(const support::ScratchFolder& scratch, const std::string& token,
               const std::string& zone, std::vector<std::string> extra = {})
        : log_(scratch.file("api-requests.jsonl")), out_(scratch.file("uploaded")) {
        // Made before the process starts, with access for the owner only.
        mkdir(out_.c_str(), 0700);
        std::vector<std::string> arguments{FIXTURES_DIR "/cloudflare-api-standin.py",
                                           "--token",
                                           token,
                                           "--zone",
                                           zone,
                                           "--log",
                                           log_,
                                           "--out",
                                           out_};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        process_.emplace("/usr/bin/python3", arguments, scratch.file("api-standin.log"),
                         support::HelperOptions{.talk = true});
        // The first line carries the port: "ready 45123" passes the prefix test, and substr(6)
        // leaves "45123", as "ready " is six characters long. With no line within ten seconds, or
        // another one, port_ stays 0 and the expectation below fails.
        const std::optional<std::string> ready = process_->readLine(std::chrono::seconds(10));
        if (ready && ready->rfind("ready ", 0) == 0)
            port_ = std::stoi(ready->substr(6));
        EXPECT_NE(port_, 0) << process_->log();
    }
    // Has no trailing slash.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Reads the whole log again at each call, so the result includes requests made since the last
    // one. A log that cannot be opened gives an empty list.
    QList<QJsonObject> requests() const {
        QList<QJsonObject> seen;
        QFile file(QString::fromStdString(log_));
        if (file.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : file.readAll().split('\n')) {
                // The newline that ends the last entry leaves an empty piece after the split,
                // which must not count as a request.
                if (!line.isEmpty())
                    seen.append(QJsonDocument::fromJson(line).object());
            }
        }
        return seen;
    }
    // Requests that the stand-in found fault with.
    QStringList faults() const {
        // One entry per fault, not per request: a POST to /a with two faults gives two strings
        // that both begin "POST /a: ". A request without faults adds nothing, so an empty list
        // means none were logged.
        QStringList found;
        for (const QJsonObject& request : requests()) {
            for (const QJsonValue& fault : request.value("faults").toArray())
                found.append(request.value("method").toString() + " " +
                             request.value("path").toString() + ": " + fault.toString());
        }
        return found;
    }
    // The folder given to the script as --out.
    std::string uploadedFolder() const { return out_; }

private:
    std::string log_;
    std::string out_;
    std::optional<support::HelperProcess> process_;
    int port_ = 0;
};

// The six bindings of a deployment, as its metadata declares them.
inline QJsonObject serviceMetadata(const QString& passphrase, const QString& token,
                                   const QString& domain) {
    // Builds the bindings that carry their value as text. The key-value namespace has an id
    // instead, so it is written out by hand below.
    const auto text = [](const char* type, const char* name, const QString& value) {
        return QJsonObject{{"type", type}, {"name", name}, {"text", value}};
    };
    return {
        {"main_module", "worker.js"},
        {"compatibility_date", "2025-04-01"},
        {"bindings", QJsonArray{QJsonObject{{"type", "kv_namespace"},
                                            {"name", "DEVICES"},
                                            {"namespace_id", "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f"}},
                                text("plain_text", "BASE_DOMAIN", domain),
                                text("secret_text", "CF_API_TOKEN", token),
                                text("secret_text", "CF_ACCOUNT_ID", kAccountId),
                                text("secret_text", "CF_ZONE_ID", kZoneId),
                                text("secret_text", "QUOR_AUTH_SECRET", passphrase)}}};
}

// The service script under miniflare on 127.0.0.1, until this object goes.
class ServiceRuntime {
public:
    ServiceRuntime(const support::ScratchFolder& scratch, const QByteArray& script,
                   const QJsonObject& metadata, const std::string& apiBase) {
        const std::string scriptFile = scratch.file("service-worker.js");
        const std::string metadataFile = scratch.file("service-metadata.json");
        // Both files must be complete before node starts, since it gets only their paths.
        writeFile(scriptFile, script);
        writeFile(metadataFile, QJsonDocument(metadata).toJson());
        process_.emplace("/usr/bin/node",
                         std::vector<std::string>{std::string(kRuntimeDir) + "/run-service.mjs",
                                                  scriptFile, metadataFile, apiBase},
                         scratch.file("service-runtime.log"), support::HelperOptions{.talk = true});
        const std::optional<std::string> url = process_->readLine(std::chrono::seconds(30));
        if (url && url->rfind("http://", 0) == 0)
            base_ = QString::fromStdString(*url);
        EXPECT_FALSE(base_.isEmpty()) << process_->log();
    }
    // "http://127.0.0.1:port"
    const QString& base() const { return base_; }

private:
    // Returns void because ASSERT_TRUE needs that. A failed open marks the test as failed but
    // leaves only this function; the constructor goes on.
    static void writeFile(const std::string& path, const QByteArray& data) {
        QFile file(QString::fromStdString(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
    }

    // Optional so that the process can start in the constructor's body, after the files are
    // written.
    std::optional<support::HelperProcess> process_;
    QString base_;
};

}  // namespace controlcentretest
