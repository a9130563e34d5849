#pragma once

#include <QString>

namespace model {

// The state of one device's access tunnel; kept in memory only.
class TunnelStatus {
public:
    enum class Kind { error, stopped, starting, ready };

    TunnelStatus() = default;  // stopped
    static TunnelStatus error(const QString& message) { return {Kind::error, message}; }
    static TunnelStatus stopped() { return {Kind::stopped, {}}; }
    static TunnelStatus starting() { return {Kind::starting, {}}; }
    static TunnelStatus ready() { return {Kind::ready, {}}; }

    Kind kind() const { return kind_; }
    const QString& message() const { return message_; }  // empty unless kind is error

    QString label() const;  // in the user's language

    bool operator==(const TunnelStatus&) const = default;

private:
    TunnelStatus(Kind kind, QString message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_ = Kind::stopped;
    QString message_;
};

}  // namespace model
