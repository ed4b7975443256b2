// SPDX-License-Identifier: GPL-3.0-or-later
// How a RAID set lays its data over its member disks, and the catalogue of
// the RAID products whose layouts the program knows. Every RAID read maps a
// stripe block of the assembled volume to a row and a column (a position in
// the member order) through TRAIDParameters, and back.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vestrel {

enum TRAIDType : uint32_t { rtRAID0 = 0, rtRAID5 = 1, rtJBOD = 2 };

enum TParityRotation : uint32_t {
    prNone = 0,
    prForward = 1,
    prBackward = 2,
    prForwardDyn = 3,
    prBackwardDyn = 4,
    prForwardDelay = 5,
    prBackwardDelay = 6,
};

// Bit r stands for rotation r.
using TParityRotationSet = uint32_t;
constexpr TParityRotationSet RotationBit(TParityRotation rotation)
{
    return TParityRotationSet{1} << rotation;
}

extern const std::array<const char*, 3> RAIDTypeNames;
extern const std::array<const char*, 7> ParityRotationNames;
// The table's text, "" for a value outside it.
const char* RAIDTypeName(uint32_t type) noexcept;
const char* ParityRotationName(uint32_t rotation) noexcept;
// Exact (case-sensitive) lookups; false leaves the result unchanged.
bool RAIDTypeFromName(std::string_view name, TRAIDType& type);
bool ParityRotationFromName(std::string_view name, TParityRotation& rotation);

// A whole decimal number with an optional sign; EConvertError otherwise.
int64_t StrToInt64(const std::string& text);

class TRAIDParameters {
public:
    static constexpr int32_t MaxDisks = 14;

    // An invalid count leaves the count 0 and logs the error of setDiskCount.
    TRAIDParameters(TRAIDType raidType, uint8_t diskCount, int64_t firstSector, int32_t stripeSectors,
                    TParityRotation parityRotation);
    virtual ~TRAIDParameters() = default;
    TRAIDParameters(const TRAIDParameters&) = delete;
    TRAIDParameters& operator=(const TRAIDParameters&) = delete;

    void assign(const TRAIDParameters& other);
    // 2..14 is stored; anything else is logged and refused.
    bool setDiskCount(uint8_t count);
    uint8_t getDiskCount() const noexcept { return diskCount; }

    // Slots 0..13; EBadIndex outside.
    void setFirstSector(int32_t slot, int64_t sector);
    int64_t getFirstSector(int32_t slot) const;
    void setAllFirstSectors(int64_t sector);

    // "1-2-3" for three members in natural order; "" without members.
    std::string getDiskOrderText() const;
    // A text naming a member outside the set, or anything but numbers,
    // leaves the order as it was.
    void setDiskOrderText(std::string text);

    bool hasParity() const noexcept { return parityRotation != prNone; }
    // Columns of a row that hold data.
    int32_t dataColumns() const noexcept { return hasParity() ? diskCount - 1 : diskCount; }

    // The mappings are defined for 2..14 members only.
    int32_t getParityDisk(int64_t row) const;
    // parity is written for parity layouts only.
    void computeRowCol(uint64_t stripeBlock, int64_t& row, int32_t& column, int32_t& parity) const;
    // False when the column holds the row's parity.
    bool computeStripeBlock(int32_t column, int64_t row, int64_t& stripeBlock) const;

    void dump() const;

    TRAIDType raidType = rtRAID0;
    // diskOrder[p] is the member slot at position p of the set.
    std::array<int32_t, MaxDisks> diskOrder{};
    int32_t stripeSectors = 0;
    TParityRotation parityRotation = prBackwardDyn;

private:
    void reset();

    uint8_t diskCount = 0;
    // Entry i: the sector of the member in slot i where the set's data begins.
    std::vector<int64_t> firstSectors;
};

// One product of the catalogue: its RAID type, default layout and the
// candidate values that probing tries.
class TRAIDProduct {
public:
    // "RAID5 - Box", or just the type's name without a display name.
    std::string getDisplayName() const;

    std::string id;
    TRAIDType type = rtRAID0;
    std::string name;
    bool allowProbe = false;
    int32_t defaultFirstSector = 0;
    int32_t defaultStripeSize = 0;
    TParityRotation defaultParityRotation = prNone;
    std::string probeFirstSectors;
    std::string probeStripeSizes;
    bool probeDiskOrder = false;
    TParityRotationSet probeParityRotations = 0;
};

class TMemIniFile;

// The products of "raidproducts.ini", in the order of the [ids] keys.
class TRAIDProductsFile {
public:
    static constexpr int32_t MaxProducts = 1000;

    // The file shipped beside the program.
    TRAIDProductsFile();
    // Tests read catalogues of their own.
    explicit TRAIDProductsFile(const std::string& path);
    ~TRAIDProductsFile();
    TRAIDProductsFile(const TRAIDProductsFile&) = delete;
    TRAIDProductsFile& operator=(const TRAIDProductsFile&) = delete;

    int32_t getCount() const noexcept { return static_cast<int32_t>(products.size()); }
    // Nil for an index outside the list.
    const TRAIDProduct* getProduct(int32_t index) const;
    // Exact match, case included; -1 when none.
    int32_t findProduct(const std::string& id) const;
    void dump() const;

private:
    void parse(const std::string& path);
    // Applies the section's presets, then its own keys. sectionsBeingRead
    // holds the chain of presets that led here, so a loop ends.
    void readProduct(const TMemIniFile& ini, const std::string& section, TRAIDProduct& product,
                     std::vector<std::string>& sectionsBeingRead);

    std::vector<std::unique_ptr<TRAIDProduct>> products;
};

}  // namespace vestrel
