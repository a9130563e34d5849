#pragma once

// Strict reading of the application's JSON records. A required key that is missing, null or of
// another JSON type fails the record; an optional key that is missing or null gives none, and
// one of another type fails the record too. Once a read fails, ok() stays false.

#include <array>
#include <optional>
#include <utility>

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace model {

class JsonFields {
public:
    explicit JsonFields(const QJsonObject& object) : object_(object) {}

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    bool has(const QString& key) const;  // present and not null

    QString requiredString(const QString& key);
    bool requiredBool(const QString& key);
    int requiredInt(const QString& key);
    QJsonObject requiredObject(const QString& key);
    QJsonArray requiredArray(const QString& key);

    std::optional<QString> optionalString(const QString& key);
    std::optional<bool> optionalBool(const QString& key);
    std::optional<double> optionalDouble(const QString& key);
    std::optional<QJsonObject> optionalObject(const QString& key);
    std::optional<QStringList> optionalStringList(const QString& key);

private:
    // The value when present, not null and of the given type; none and a failure otherwise.
    std::optional<QJsonValue> typed(const QString& key, QJsonValue::Type type, bool required);

    const QJsonObject& object_;
    bool ok_ = true;
};

// Enumerations are coded as fixed texts, case-sensitive.
template <typename E, size_t N>
using EnumTexts = std::array<std::pair<E, const char*>, N>;

template <typename E, size_t N>
QString enumText(const EnumTexts<E, N>& texts, E value) {
    for (const auto& [v, text] : texts)
        if (v == value)
            return QString::fromLatin1(text);
    return {};
}

template <typename E, size_t N>
std::optional<E> enumFromText(const EnumTexts<E, N>& texts, const QString& text) {
    for (const auto& [v, t] : texts)
        if (text == QLatin1String(t))
            return v;
    return std::nullopt;
}

}  // namespace model
