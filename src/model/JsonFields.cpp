/*
 * Reads typed values out of one JSON object. The required and optional readers go through typed(),
 * which looks up the key, checks its type and records a failure in ok_; they then return the
 * value, a default or none. A caller reads its fields in turn and asks ok() afterwards, because a
 * default such as 0 or an empty string does not show by itself that a read failed.
 */
#include "model/JsonFields.h"

#include <cmath>
#include <limits>

namespace model {

// Leaves ok_ alone and ignores the type, so a key can be present here and still fail its typed
// read.
bool JsonFields::has(const QString& key) const {
    auto it = object_.constFind(key);
    return it != object_.constEnd() && !it->isNull();
}

std::optional<QJsonValue> JsonFields::typed(const QString& key, QJsonValue::Type type,
                                            bool required) {
    auto it = object_.constFind(key);
    if (it == object_.constEnd() || it->isNull() || it->isUndefined()) {
        if (required)
            ok_ = false;
        return std::nullopt;
    }
    if (it->type() != type) {
        ok_ = false;
        return std::nullopt;
    }
    return *it;
}

QString JsonFields::requiredString(const QString& key) {
    auto v = typed(key, QJsonValue::String, true);
    return v ? v->toString() : QString();
}

bool JsonFields::requiredBool(const QString& key) {
    auto v = typed(key, QJsonValue::Bool, true);
    // A missing key and a stored false both give false; ok() tells them apart.
    return v && v->toBool();
}

int JsonFields::requiredInt(const QString& key) {
    auto v = typed(key, QJsonValue::Double, true);
    if (!v)
        return 0;
    // An integer field takes only a whole number that fits.
    const double d = v->toDouble();
    // 5900.0 passes, 5900.5 fails the first test and 3000000000 the last. The range must be
    // checked before the cast, since converting a double that does not fit an int is undefined.
    if (std::trunc(d) != d || d < std::numeric_limits<int>::min() ||
        d > std::numeric_limits<int>::max()) {
        ok_ = false;
        return 0;
    }
    return static_cast<int>(d);
}

QJsonObject JsonFields::requiredObject(const QString& key) {
    auto v = typed(key, QJsonValue::Object, true);
    return v ? v->toObject() : QJsonObject();
}

QJsonArray JsonFields::requiredArray(const QString& key) {
    auto v = typed(key, QJsonValue::Array, true);
    return v ? v->toArray() : QJsonArray();
}

std::optional<QString> JsonFields::optionalString(const QString& key) {
    auto v = typed(key, QJsonValue::String, false);
    if (!v)
        return std::nullopt;
    return v->toString();
}

std::optional<bool> JsonFields::optionalBool(const QString& key) {
    auto v = typed(key, QJsonValue::Bool, false);
    if (!v)
        return std::nullopt;
    return v->toBool();
}

std::optional<double> JsonFields::optionalDouble(const QString& key) {
    auto v = typed(key, QJsonValue::Double, false);
    if (!v)
        return std::nullopt;
    return v->toDouble();
}

std::optional<QJsonObject> JsonFields::optionalObject(const QString& key) {
    auto v = typed(key, QJsonValue::Object, false);
    if (!v)
        return std::nullopt;
    return v->toObject();
}

std::optional<QStringList> JsonFields::optionalStringList(const QString& key) {
    auto v = typed(key, QJsonValue::Array, false);
    if (!v)
        return std::nullopt;
    QStringList list;
    for (const QJsonValue& item : v->toArray()) {
        // One item of another type, as in ["a", 1], fails the record instead of giving a shortened
        // list. An empty array gives an empty list, not none.
        if (!item.isString()) {
            ok_ = false;
            return std::nullopt;
        }
        list.append(item.toString());
    }
    return list;
}

}  // namespace model
