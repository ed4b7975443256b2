// SPDX-License-Identifier: GPL-3.0-or-later
// The machine's own address for a remote supporter: the public one, as a
// what-is-my-address web service reports it over plain HTTP, else the first
// local IPv4 address. The lookup runs on the Qt loop, so the window that asks
// stays responsive, and one time-out bounds all of its transfers together.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <array>
#include <memory>
#include <string>

class QNetworkAccessManager;
class QNetworkReply;

namespace vestrel {

// The text between the first start marker and the next end marker after it;
// empty when either is missing or nothing stands between them.
std::string getHTMLCodeBetween(const std::string& page, const std::string& startMarker, const std::string& endMarker);
// Removes every character below 32.
void StripControlChars(std::string& text);
// Four dot-separated parts, each (blanks around it ignored) only digits with
// a value from 0 to 255.
bool IsDottedIPv4(const std::string& candidate);
// The first IPv4 address of a running interface that is not a loopback one,
// else "127.0.0.1".
std::string GetLANIP();

// One address service: the page to fetch and, for the services that wrap
// the address in HTML, the texts directly before and after it.
struct TIPService {
    std::string address;
    std::string startMarker;
    std::string endMarker;
};

constexpr int kIPServiceCount = 6;
using TIPServices = std::array<TIPService, kIPServiceCount>;

// The services of section "RemoteRecView": "ipService%dAddress" and, for 1
// to 5, "ipService%dStart"; the end markers belong to each service's role.
// Service 0 gives the bare address as its whole body.
TIPServices ConfiguredIPServices();

// One lookup: each service in turn from a start service, until one gives a
// dotted IPv4 address or all six are tried or the time-out has passed;
// Finished comes exactly once, on the Qt loop.
class TWANIPLookup final : public QObject {
    Q_OBJECT
public:
    TWANIPLookup(TIPServices services, int timeoutMs, QObject* parent = nullptr);
    ~TWANIPLookup() override;

    // Begins at the given service (0 to 5); a negative one is drawn at random.
    void start(int startService = -1);
    bool running() const { return running_; }

signals:
    // The public address, or empty when no service gave one.
    void Finished(const QString& wanAddress);

private:
    void tryNext();
    void pageArrived();
    void finish(const std::string& address);

    TIPServices services_;
    int timeoutMs_;
    std::unique_ptr<QNetworkAccessManager> network_;
    QPointer<QNetworkReply> reply_;
    QTimer deadline_;
    int startService_ = 0;
    int service_ = 0;
    int attempts_ = 0;
    bool running_ = false;
};

}  // namespace vestrel
