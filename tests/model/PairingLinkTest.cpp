/*
 * Checks the building and reading of pairing links, and the counting of characters in a
 * passphrase. A link is made from a secret, a URL and a peer list, then read back by the same
 * model code or by Node and Python, so that both directions are held to one encoding. Reading also
 * takes pasted text with labelled lines, which has its own rules for repeated and blank values.
 * Each test stands alone and shares nothing but the awkward secret below.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "base/ChildProcess.h"
#include "model/PairingLink.h"
#include "model/TeamPassphrase.h"

using model::makePairingLink;
using model::ParsedPairingInfo;
using model::parsePairingInput;

namespace {

// Holds characters with a meaning in a query (+ & = # % / ?), a blank and two non-ASCII letters,
// so a step that forgets to encode or decode one of them changes the value.
const QString kAwkwardSecret = QStringLiteral("a+b c&d=e#f%g/h?ü中");

TEST(PairingLink, ExportLeavesOutEmptyItems) {
    // Without a secret there is no link at all, even when a URL is given.
    EXPECT_FALSE(makePairingLink(QString(), QStringLiteral("https://x"), {}));
    // A URL of three blanks and peers that are empty or blank count as absent, so neither "url="
    // nor "peers=" is written.
    EXPECT_EQ(makePairingLink(QStringLiteral("secret1"), QStringLiteral("   "),
                              {QStringLiteral(""), QStringLiteral("  ")}),
              QStringLiteral("quorix://join?secret=secret1"));
    // The blank in the secret becomes %20 and the plus %2B, so the two stay apart. URL and peers
    // are trimmed, the empty peer is dropped, and the rest are joined by one comma, itself encoded
    // as %2C.
    EXPECT_EQ(makePairingLink(QStringLiteral("a+b c"), QStringLiteral(" https://c.example/ "),
                              {QStringLiteral(" tcp://1.2.3.4:11010 "), QStringLiteral(""),
                               QStringLiteral("udp://5.6.7.8:1")}),
              QStringLiteral("quorix://join?secret=a%2Bb%20c&url=https%3A%2F%2Fc.example%2F&peers="
                             "tcp%3A%2F%2F1.2.3.4%3A11010%2Cudp%3A%2F%2F5.6.7.8%3A1"));
}

TEST(PairingLink, RoundTripsAwkwardValues) {
    // The secret must come back blank for blank, outer ones included, while the URL and the peers
    // below lose theirs. Trimming the secret as well would break the "  spaced  out  " case.
    for (const QString& secret : {kAwkwardSecret, QStringLiteral("  spaced  out  "),
                                  QStringLiteral("&&&"), QStringLiteral("+")}) {
        const std::optional<QString> link = makePairingLink(
            secret, QStringLiteral(" http://10.0.0.1:8787/ "),
            {QStringLiteral(" tcp://a:1 "), QStringLiteral(" "), QStringLiteral("udp://b:2")});
        ASSERT_TRUE(link);
        EXPECT_EQ(parsePairingInput(*link),
                  (ParsedPairingInfo{secret,
                                     QStringLiteral("http://10.0.0.1:8787/"),
                                     {QStringLiteral("tcp://a:1"), QStringLiteral("udp://b:2")}}))
            << link->toStdString();
    }
}

TEST(PairingLink, ReadsLinksOfOtherBuilds) {
    struct Case {
        const char* input;
        std::optional<ParsedPairingInfo> expected;
    };
    // Of two secrets in a link the first counts, and an empty one gives no result even if other
    // fields are set. Peers are split at commas after decoding and trimmed, so ",%20a:1%20,,b:2,"
    // yields just a:1 and b:2.
    const Case cases[] = {
        // A literal "+" is a plus, not a blank.
        {"QUORIX://join?secret=a+b", ParsedPairingInfo{"a+b", "", {}}},
        {"  quorix://join?secret=s%20t&secret=second&url=u  ", ParsedPairingInfo{"s t", "u", {}}},
        {"quorix://join?peers=,%20a:1%20,,b:2,&secret=x",
         ParsedPairingInfo{"x", "", {"a:1", "b:2"}}},
        // The text form is not tried once the link has a query.
        {"quorix://join?url=passphrase%3A%20p", std::nullopt},
        {"quorix://join?secret=&url=u", std::nullopt},
        // Without a query, the text form is.
        {"quorix://join\nPassphrase: fromtext", ParsedPairingInfo{"fromtext", "", {}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsePairingInput(QString::fromUtf8(c.input)), c.expected) << c.input;
}

TEST(PairingLink, ReadsPastedText) {
    struct Case {
        const char* input;
        std::optional<ParsedPairingInfo> expected;
    };
    // Labels match in any letter case but must begin their line, leading blanks aside, so "my
    // passphrase:" is not taken. The last passphrase wins here, where a link keeps its first. A
    // control center address without a passphrase is not enough for a result.
    const Case cases[] = {
        {"Join us!\n  QuOrIx Control Center:\t https://quorix.example.com \r\n"
         "PASSPHRASE:   team secret\t\n",
         ParsedPairingInfo{"team secret", "https://quorix.example.com", {}}},
        {"Quorix control center: https://x", std::nullopt},
        {"passphrase: first\npassphrase: second", ParsedPairingInfo{"second", "", {}}},
        {"my passphrase: hidden", std::nullopt},
        {"passphrase:   ", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsePairingInput(QString::fromUtf8(c.input)), c.expected) << c.input;
}

// Other programs that read a pairing link must see the same three fields.
TEST(PairingLink, NodeAndPythonReadTheSameFields) {
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty())
        GTEST_SKIP() << "node is not installed";
    const std::optional<QString> link =
        makePairingLink(kAwkwardSecret, QStringLiteral("https://quorix.example.com"),
                        {QStringLiteral("tcp://1.2.3.4:11010"), QStringLiteral("udp://[::1]:5")});
    ASSERT_TRUE(link);
    // Peers are expected as one comma-joined string, because the scripts return the decoded
    // parameter without splitting it.
    const QJsonObject expected{
        {QStringLiteral("secret"), kAwkwardSecret},
        {QStringLiteral("url"), QStringLiteral("https://quorix.example.com")},
        {QStringLiteral("peers"), QStringLiteral("tcp://1.2.3.4:11010,udp://[::1]:5")}};

    // With -e there is no script path among the arguments, so the link is argv[1]. searchParams
    // reads a bare "+" as a blank, hence the secret's plus survives only as %2B.
    const QString nodeScript = QStringLiteral(
        "const u = new URL(process.argv[1]);"
        "const f = {}; for (const k of ['secret', 'url', 'peers']) f[k] = u.searchParams.get(k);"
        "process.stdout.write(JSON.stringify(f));");
    // parse_qs leaves out parameters with empty values, so a lost field ends the script with a
    // KeyError and shows up as a failed process.
    const QString pythonScript = QStringLiteral(
        "import json, sys, urllib.parse\n"
        "q = urllib.parse.parse_qs(urllib.parse.urlsplit(sys.argv[1]).query)\n"
        "print(json.dumps({k: q[k][0] for k in ('secret', 'url', 'peers')}))\n");
    const std::pair<QString, QStringList> readers[] = {
        {node, {QStringLiteral("-e"), nodeScript, *link}},
        {QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), pythonScript, *link}},
    };
    for (const auto& [program, arguments] : readers) {
        base::ChildProcessRequest request;
        request.program = program;
        request.arguments = arguments;
        const base::ChildProcessResult result = base::runProcess(request);
        ASSERT_TRUE(result.succeeded())
            << program.toStdString() << result.standardError.toStdString();
        // Parsed objects are compared, not bytes: the two programs differ in spacing and in how
        // they escape non-ASCII letters.
        EXPECT_EQ(QJsonDocument::fromJson(result.standardOutput).object(), expected)
            << program.toStdString() << ": " << result.standardOutput.toStdString();
    }
}

TEST(TeamPassphrase, CountsWhatTheUserSees) {
    EXPECT_EQ(model::userPerceivedLength(QStringLiteral("abcde")), 5);
    // An "e" followed by the combining accent U+0301 counts once, so seven code points give 6. The
    // literal is split because b to f are hex digits and would otherwise be read as part of \x81.
    EXPECT_EQ(model::userPerceivedLength(QString::fromUtf8("e\xCC\x81"
                                                           "bcdef")),
              6);
    EXPECT_EQ(model::userPerceivedLength(QString::fromUtf8("中文口令")), 4);
}

}  // namespace
