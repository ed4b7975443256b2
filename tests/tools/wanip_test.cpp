// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/wanip.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <optional>

#include "httpstub.h"
#include "toolstest.h"

namespace vestrel::test {
namespace {

// Tests the search for the machine's public address from its text helpers up to the whole lookup.
// RunLookup starts a TWANIPLookup at a given service, pumps the event loop until Finished arrives
// and returns the address. Local stub servers play the services, so that pages, failures and
// silence are under the test's control.
TEST(HtmlCodeBetween, FindsTheTextAfterTheFirstStartUpToTheNextEnd)
{
    struct Case {
        const char* page;
        const char* expected;
    };
    const Case cases[] = {
        {"<p>IP: <b>1.2.3.4</b></p>", "1.2.3.4"},
        {"</b> then <b>late", ""},                 // the end marker stands only before the start
        {"<b></b>1.2.3.4</b>", ""},                 // nothing between
        {"no markers at all", ""},
        {"<b>first</b><b>second</b>", "first"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(getHTMLCodeBetween(c.page, "<b>", "</b>"), c.expected) << c.page;
    EXPECT_EQ(getHTMLCodeBetween("<B>1.2.3.4</B>", "<b>", "</b>"), "");  // case-sensitive
}

TEST(HtmlCodeBetween, ControlCharactersGoEvenWhenTheyFollowEachOther)
{
    // The blank after \x1f ends the hex escape and is itself kept, being no control character.
    std::string text = "one\r\n\r\ntwo\tthree\x01\x1f four";
    StripControlChars(text);
    EXPECT_EQ(text, "onetwothree four");
}

TEST(DottedIPv4, FourNumbersUpTo255WithBlanksAroundThem)
{
    // Leading zeros are allowed, as 0001 is still 1, and 99999999999 must be refused although it
    // does not fit an int. A line break is not a blank, which the first lookup test builds on.
    const std::pair<const char*, bool> cases[] = {
        {"1.2.3.4", true},        {" 1.2.3.4", true},   {"0.0.0.0", true},      {"255.255.255.255", true},
        {"1 . 2 . 3 . 4 ", true}, {"1.2.3", false},     {"1.2.3.256", false},   {"1.2.3.4a", false},
        {"1.2.3.4\n", false},     {"1.2.3.4.5", false}, {"1..3.4", false},      {"", false},
        {"-1.2.3.4", false},      {"0001.2.3.4", true}, {"a.b.c.d", false},    {"1.2.3.", false}, {"99999999999.1.1.1", false},
    };
    for (const auto& [candidate, valid] : cases) EXPECT_EQ(IsDottedIPv4(candidate), valid) << '"' << candidate << '"';
}

TEST(LocalAddress, IsAnIPv4AddressOfThisMachine)
{
    const std::string address = GetLANIP();
    EXPECT_TRUE(IsDottedIPv4(address)) << address;
}

// Runs one lookup to its end; the address, or nothing when Finished never came.
std::optional<std::string> RunLookup(const TIPServices& services, int startService, int timeoutMs,
                                     int* ticks = nullptr, qint64* elapsed = nullptr)
{
    TWANIPLookup lookup(services, timeoutMs);
    // Tells two ends apart: no value means that Finished never came, an empty string that it came
    // without an address.
    std::optional<std::string> result;
    int finishedCount = 0;
    QObject::connect(&lookup, &TWANIPLookup::Finished, [&](const QString& address) {
        result = address.toStdString();
        ++finishedCount;
    });
    // A timer of the loop keeps firing while the lookup waits.
    QTimer ticker;
    int tickCount = 0;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++tickCount; });
    ticker.start(20);
    QElapsedTimer clock;
    clock.start();
    lookup.start(startService);
    // Waits 5 seconds beyond the time-out, so a lookup that never ends fails the test instead of
    // hanging it.
    QtPumpUntil([&] { return result.has_value(); }, timeoutMs + 5000);
    if (elapsed) *elapsed = clock.elapsed();
    // Nothing more arrives after the end.
    QtPumpUntil([] { return false; }, 100);
    EXPECT_LE(finishedCount, 1);
    if (ticks) *ticks = tickCount;
    return result;
}

TEST(WANIPLookup, ATrailingLineBreakFailsTheBareServiceButNotTheMarkedOnes)
{
    THttpStub stub;
    stub.page("/bare", "198.51.100.7\n");
    stub.page("/marked", "<html>\r\n<body>Your address:<br><b><font color=red> 203.0.113.9</font></b>\r\n</html>");
    TIPServices services;
    // With both markers empty the whole page is the address, so the line break at its end spoils
    // it and the lookup goes on to service 1.
    services[0] = {stub.url("/bare"), "", ""};
    services[1] = {stub.url("/marked"), "<b><font color=red> ", "</font>"};
    EXPECT_EQ(RunLookup(services, 0, 5000), std::optional<std::string>("203.0.113.9"));

    stub.page("/bare", "198.51.100.7");
    EXPECT_EQ(RunLookup(services, 0, 5000), std::optional<std::string>("198.51.100.7"));
}

TEST(WANIPLookup, EachMarkedServiceFindsItsAddressByItsOwnEndMarker)
{
    THttpStub stub;
    // The configured services: the end markers are those of each role.
    TWindowEnvironment environment;
    // Place 0 is unused, as the loops begin at 1. Only the starts are written to the
    // configuration; the ends must come from ConfiguredIPServices itself.
    const char* const starts[] = {"", "IP:<br><b><font> ", "</div><div><h2>Adresse ", "\"><b> ", "Address: <b>",
                                  "<h1 align=\"center\">IP "};
    const char* const ends[] = {"", "</font>", "</h2><div>", "</b>", "</b>", "</h1>"};
    for (int n = 1; n < kIPServiceCount; ++n) {
        const std::string path = "/s" + std::to_string(n);
        const std::string address = "192.0.2." + std::to_string(10 + n);
        stub.page(path, std::string("<x>\n") + starts[n] + address + ends[n] + "\n</x>");
        environment.config().SetValue("RemoteRecView", "ipService" + std::to_string(n) + "Address", stub.url(path));
        environment.config().SetValue("RemoteRecView", "ipService" + std::to_string(n) + "Start", starts[n]);
    }
    // The stub has no page under this path, so service 0 fails.
    environment.config().SetValue("RemoteRecView", "ipService0Address", stub.url("/missing"));
    const TIPServices services = ConfiguredIPServices();
    for (int n = 1; n < kIPServiceCount; ++n) {
        EXPECT_EQ(services[static_cast<size_t>(n)].endMarker, ends[n]);
        EXPECT_EQ(RunLookup(services, n, 5000), std::optional<std::string>("192.0.2." + std::to_string(10 + n)))
            << "service " << n;
    }
    // From the failing service 0 the cycle goes on to service 1.
    EXPECT_EQ(RunLookup(services, 0, 5000), std::optional<std::string>("192.0.2.11"));
}

TEST(WANIPLookup, AllServicesDownEndsEmptyWithinTheTimeOutWhileTheLoopRuns)
{
    THttpStub hanging(true);
    QTcpServer closed;
    // Port 0 lets the system pick a free port; once the server is closed, connections to that port
    // are refused.
    closed.listen(QHostAddress::LocalHost, 0);
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed.serverPort()) + "/";
    closed.close();
    TIPServices services;
    for (int n = 0; n < kIPServiceCount; ++n)
        services[static_cast<size_t>(n)] = {n == 3 ? hanging.url("/") : refused, "<b>", "</b>"};
    int ticks = 0;
    qint64 elapsed = 0;
    // Beginning at 1, the lookup passes the refusing service 2 and hangs at 3 until the time-out
    // ends it.
    EXPECT_EQ(RunLookup(services, 1, 1000, &ticks, &elapsed), std::optional<std::string>(""));
    EXPECT_EQ(hanging.requests(), 1);
    EXPECT_LT(elapsed, 3000);
    // At 20 ms a tick, one second gives about 50. The 100 ms after the end bring some 5, so more
    // than 10 must come from the wait itself.
    EXPECT_GT(ticks, 10);  // the loop went on while the lookup waited
}

TEST(WANIPLookup, EmptyOrForeignAddressesAreSkippedWithoutARequest)
{
    // The services not set here keep empty addresses and are passed over like the two unusable
    // ones.
    TIPServices services;
    services[2] = {"file:///etc/passwd", "root", ":"};
    services[4] = {"not a url", "", ""};
    EXPECT_EQ(RunLookup(services, 0, 2000), std::optional<std::string>(""));
}

}  // namespace
}  // namespace vestrel::test
