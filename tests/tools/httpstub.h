// SPDX-License-Identifier: GPL-3.0-or-later
// A small HTTP server on 127.0.0.1 for the address-lookup tests: each path
// answers with its body, an unknown path with 404; in hanging mode every
// request is accepted and never answered.
#pragma once

#include <QTcpServer>
#include <QTcpSocket>
#include <map>
#include <string>

namespace vestrel::test {

// Path, body and count meet here: page() fills pages_, the sockets' signals feed answer(), and
// requests() reports accepted connections. All connections share request_, so a test sends its
// requests one after another.
class THttpStub {
public:
    explicit THttpStub(bool hang = false) : hang_(hang)
    {
        // Port 0 lets the system pick a free port, which url() reads back; tests running side by
        // side do not collide.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++requests_;
                // With the socket as context object the connection ends with it, so the lambda
                // cannot run on a deleted socket.
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(*socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    void page(const std::string& path, const std::string& body) { pages_[path] = body; }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
    }
    int requests() const { return requests_; }

private:
    void answer(QTcpSocket& socket)
    {
        request_ += socket.readAll().toStdString();
        // A request can arrive in pieces: the text is kept until the blank line that ends the
        // headers is there.
        if (hang_ || request_.find("\r\n\r\n") == std::string::npos) return;
        // For "GET /a HTTP/1.0" the first space is at 3, so start is 4, and the next space at 6
        // leaves "/a".
        const size_t start = request_.find(' ') + 1;
        const std::string path = request_.substr(start, request_.find(' ', start) - start);
        request_.clear();
        const auto found = pages_.find(path);
        const std::string body = found == pages_.end() ? "not here" : found->second;
        const std::string head = std::string(found == pages_.end() ? "HTTP/1.0 404 Not Found" : "HTTP/1.0 200 OK") +
                                 "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        socket.write((head + body).c_str(), static_cast<qint64>(head.size() + body.size()));
        // Qt closes only after the pending bytes are written, so the body is not cut.
        socket.disconnectFromHost();
    }

    QTcpServer server_;
    bool hang_;
    std::map<std::string, std::string> pages_;
    std::string request_;
    int requests_ = 0;
};

}  // namespace vestrel::test
