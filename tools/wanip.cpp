// SPDX-License-Identifier: GPL-3.0-or-later
#include "tools/wanip.h"

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkInterface>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QUrl>

#include "core/config.h"
#include "core/logging.h"

namespace vestrel {

// Finds an address of this machine, either the public one from a chain of HTTP services or a local
// one from the network interfaces. In a lookup, tryNext sends one request and pageArrived reads
// the reply, then ends through finish or moves on to the next service. The deadline timer ends
// through finish too, and the running flag lets just the first result out. The text helpers cut
// the address from a page and check its form before it is accepted.
std::string getHTMLCodeBetween(const std::string& page, const std::string& startMarker, const std::string& endMarker)
{
    if (page.empty()) return {};
    const size_t start = page.find(startMarker);
    if (start == std::string::npos) return {};
    const size_t from = start + startMarker.size();
    const size_t end = page.find(endMarker, from);
    if (end == std::string::npos || end == from) return {};
    std::string result = page.substr(from, end - from);
    LogFmt(TLogLevel::Info, "getHTMLCodeBetween found: %s", result);
    return result;
}

void StripControlChars(std::string& text)
{
    // The cast matters where char is signed: bytes from 128 up would compare as negative and be
    // removed as well.
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 32; });
}

bool IsDottedIPv4(const std::string& candidate)
{
    int parts = 0;
    size_t position = 0;
    for (;;) {
        const size_t dot = candidate.find('.', position);
        std::string part = candidate.substr(position, dot == std::string::npos ? std::string::npos : dot - position);
        const size_t first = part.find_first_not_of(' ');
        const size_t last = part.find_last_not_of(' ');
        // A part that is empty or blank fails here, which refuses "1..2.3" and also "1.2.3." with
        // its closing dot.
        if (first == std::string::npos) return false;
        part = part.substr(first, last - first + 1);
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            // The cap keeps a long run of digits from overflowing the int and still fails the test
            // below: 999 runs through 9 and 99 to 256, and further digits leave it there.
            value = std::min(value * 10 + (c - '0'), 256);
        }
        if (value > 255) return false;
        if (++parts > 4) return false;
        if (dot == std::string::npos) break;
        position = dot + 1;
    }
    return parts == 4;
}

std::string GetLANIP()
{
    std::string result;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto flags = interface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning) ||
            flags.testFlag(QNetworkInterface::IsLoopBack))
            continue;
        for (const QNetworkAddressEntry& entry : interface.addressEntries()) {
            const QHostAddress address = entry.ip();
            if (address.protocol() == QAbstractSocket::IPv4Protocol && !address.isLoopback()) {
                result = address.toString().toStdString();
                break;
            }
        }
        // The inner break left just the entries of one interface; this one ends the search, so the
        // first match in Qt's order wins.
        if (!result.empty()) break;
    }
    if (result.empty()) result = "127.0.0.1";
    LogFmt(TLogLevel::Info, "GetLANIP: LAN IP=%s", result);
    return result;
}

TIPServices ConfiguredIPServices()
{
    // The end markers are those of each service's page layout; only the
    // pages and their start markers are configurable.
    static const std::array<const char*, kIPServiceCount> endMarkers{"", "</font>", "</h2><div>", "</b>", "</b>",
                                                                     "</h1>"};
    TIPServices services;
    for (int n = 0; n < kIPServiceCount; ++n) {
        TIPService& service = services[static_cast<size_t>(n)];
        const std::string prefix = "ipService" + std::to_string(n);
        // Without a configuration every address stays empty; tryNext skips such services, and the
        // lookup then ends with an empty result.
        service.address = globalConfig ? globalConfig->GetValue("RemoteRecView", prefix + "Address",
                                                                n == 0 ? "http://api.ipify.org/" : "")
                                       : std::string();
        if (n > 0) {
            service.startMarker = globalConfig ? globalConfig->GetValue("RemoteRecView", prefix + "Start", "") : "";
            service.endMarker = endMarkers[static_cast<size_t>(n)];
        }
    }
    return services;
}

TWANIPLookup::TWANIPLookup(TIPServices services, int timeoutMs, QObject* parent)
    : QObject(parent), services_(std::move(services)), timeoutMs_(std::max(timeoutMs, 1))
{
    deadline_.setSingleShot(true);
    connect(&deadline_, &QTimer::timeout, this, [this] {
        LogFmt(TLogLevel::Warning, "GetWANIP: no answer within %d ms", timeoutMs_);
        if (reply_) {
            // abort emits finished at once. Without the disconnect, pageArrived would run and send
            // a request to the next service after the time had run out.
            reply_->disconnect(this);
            reply_->abort();
            reply_->deleteLater();
        }
        finish({});
    });
}

TWANIPLookup::~TWANIPLookup()
{
    if (reply_) {
        // The same order as at the deadline, so that no slot runs on an object being destroyed.
        // The reply is a child of the network manager and is deleted with it.
        reply_->disconnect(this);
        reply_->abort();
    }
}

void TWANIPLookup::start(int startService)
{
    if (running_) return;
    // Set before tryNext, which calls finish directly when no service is usable; finish would
    // ignore a lookup that is not running. Finished can then come before start returns, so connect
    // to it first.
    running_ = true;
    startService_ = startService >= 0 && startService < kIPServiceCount
                        ? startService
                        : static_cast<int>(QRandomGenerator::global()->bounded(kIPServiceCount));
    service_ = startService_;
    attempts_ = 0;
    if (!network_) network_ = std::make_unique<QNetworkAccessManager>();
    deadline_.start(timeoutMs_);
    tryNext();
}

void TWANIPLookup::tryNext()
{
    // attempts_ counts the services used up, skipped ones included, while service_ wraps around: a
    // start at 4 tries 4, 5, 0, 1, 2, 3.
    while (attempts_ < kIPServiceCount) {
        const TIPService& service = services_[static_cast<size_t>(service_)];
        const QUrl url(QString::fromStdString(service.address));
        if (service.address.empty() || !url.isValid() || url.scheme() != "http") {
            service_ = (service_ + 1) % kIPServiceCount;
            ++attempts_;
            continue;
        }
        Log(TLogLevel::Info, "Getting HTML page...");
        // The limit set below is at least 1 because Qt takes a transfer timeout of 0 as no limit,
        // and remainingTime gives 0 for an overdue timer.
        QNetworkRequest request(url);
        // No transfer outlives the lookup's own deadline.
        request.setTransferTimeout(std::max(deadline_.remainingTime(), 1));
        reply_ = network_->get(request);
        connect(reply_, &QNetworkReply::finished, this, &TWANIPLookup::pageArrived);
        return;
    }
    finish({});
}

void TWANIPLookup::pageArrived()
{
    QNetworkReply* reply = reply_;
    if (!reply) return;
    // Cleared before anything else, since tryNext stores the next reply here. The old one is
    // deleted later because its own signal is still being handled.
    reply_ = nullptr;
    reply->deleteLater();
    std::string page;
    if (reply->error() == QNetworkReply::NoError) {
        // A page is a few hundred bytes; more is not an address page.
        const QByteArray body = reply->read(64 * 1024);
        LogFmt(TLogLevel::Info, "Document size=%d; ResultCode=%d; ResultString=%s", static_cast<int>(body.size()),
               reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
               reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString().toStdString());
        page.assign(body.constData(), static_cast<size_t>(body.size()));
    }
    const TIPService& service = services_[static_cast<size_t>(service_)];
    // A failed transfer leaves the page empty, which the address check refuses, so it counts as
    // one more service tried.
    std::string candidate = page;
    if (service_ != 0) {
        StripControlChars(page);
        candidate = getHTMLCodeBetween(page, service.startMarker, service.endMarker);
    }
    if (IsDottedIPv4(candidate)) {
        finish(candidate);
        return;
    }
    ++attempts_;
    if (attempts_ < kIPServiceCount) service_ = (service_ + 1) % kIPServiceCount;
    tryNext();
}

void TWANIPLookup::finish(const std::string& address)
{
    if (!running_) return;
    // Cleared before the signal, so a slot connected to Finished may start the next lookup.
    running_ = false;
    deadline_.stop();
    // With no result the number is that of the start service again.
    LogFmt(TLogLevel::Info, "GetWANIP: WAN IP provider %d; WAN IP=%s", address.empty() ? startService_ : service_,
           address);
    emit Finished(QString::fromStdString(address));
}

}  // namespace vestrel
