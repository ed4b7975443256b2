// SPDX-License-Identifier: GPL-3.0-or-later
// SMART sectors as a drive answers them: the input fills the identify, the
// attribute and the threshold sector of a simulated drive (in that order,
// 512 bytes each), its last byte chooses which commands fail, and the whole
// read and the attribute decoding run over them. The attribute list parser
// gets the input as text too.
// Parser sources: disks/smart.cpp disks/smartdb.cpp platform/atapassthrough.cpp
#include <algorithm>
#include <cstring>
#include <string_view>

#include "disks/smart.h"
#include "disks/smartdb.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;

namespace {

class TSharedDrive final : public IScsiDevice {
public:
    explicit TSharedDrive(TSimulatedAtaDrive& drive) : drive_(drive) {}
    uint32_t execute(TScsiRequest& request) override { return drive_.execute(request); }

private:
    TSimulatedAtaDrive& drive_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    TSimulatedAtaDrive drive;
    std::array<uint8_t, 512>* sectors[] = {&drive.identifySector, &drive.attributeSector, &drive.thresholdSector};
    for (size_t i = 0; i < 3; ++i) {
        const size_t at = i * 512;
        if (at < size) std::memcpy(sectors[i]->data(), data + at, std::min<size_t>(512, size - at));
    }
    const uint8_t faults = size > 0 ? data[size - 1] : 0;
    drive.failEnable = (faults & 0x01) != 0 && (faults & 0x80) != 0;
    drive.failReadData = (faults & 0x02) != 0;
    drive.failThresholds = (faults & 0x04) != 0;

    TWinSMART smart;
    smart.deviceOpener = [&drive](const std::string&, int&) -> std::unique_ptr<IScsiDevice> {
        return std::make_unique<TSharedDrive>(drive);
    };
    smart.ReadSMART((faults & 0x08) ? "/dev/sdb" : "/dev/sda");
    (void)DecodeSmartAttributes(smart.attributeData.data(), smart.attributeDataLength, smart.thresholdData.data(),
                                smart.thresholdDataLength);
    // Lengths the drive may report short.
    const auto shortLength = static_cast<int32_t>(faults % 64);
    (void)DecodeSmartAttributes(smart.attributeData.data(), shortLength, smart.thresholdData.data(), shortLength / 2);

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    for (int lines = 0; start <= text.size() && lines < 4096; ++lines) {
        const size_t end = std::min(text.find('\n', start), text.size());
        TSmartAttrType entry;
        (void)ParseSmartAttrLine(text.substr(start, end - start), entry);
        start = end + 1;
    }
    return 0;
}
