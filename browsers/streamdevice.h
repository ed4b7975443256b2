// SPDX-License-Identifier: GPL-3.0-or-later
// A read-only, random-access QIODevice over one of the program's streams,
// so that Qt's views read a found item as they read a file. A read that the
// stream cannot serve is an error of the device, never short data.
#pragma once

#include <QIODevice>
#include <cstdint>

namespace vestrel {

class TStream;

class TStreamDevice : public QIODevice {
    Q_OBJECT
public:
    // The stream stays the caller's and must outlive the device.
    explicit TStreamDevice(TStream* stream, QObject* parent = nullptr);

    bool isSequential() const override { return false; }
    qint64 size() const override { return size_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    TStream* stream_;
    qint64 size_ = 0;
};

}  // namespace vestrel
