/*
 * Reads test data from the folder given by the FIXTURES_DIR macro; a file that cannot be opened
 * gives empty bytes and so an empty object, not an error.
 */
#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

inline QByteArray fixtureBytes(const QString& name) {
    QFile file(QStringLiteral(FIXTURES_DIR "/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline QJsonObject fixtureObject(const QString& name) {
    return QJsonDocument::fromJson(fixtureBytes(name)).object();
}

inline QString fixturePath(const QString& name) {
    return QStringLiteral(FIXTURES_DIR "/") + name;
}
