// SPDX-License-Identifier: GPL-3.0-or-later
#include "disks/raidtypes.h"

#include <algorithm>
#include <charconv>

#include "core/containers.h"
#include "core/exceptions.h"
#include "core/files.h"
#include "core/inifile.h"
#include "core/logging.h"
#include "core/programenvironment.h"
#include "core/streams.h"
#include "core/texts.h"

namespace vestrel {

// Holds the arithmetic that maps a volume's stripe blocks to rows and columns and back, and loads
// the product catalogue from an INI file. TRAIDParameters works on columns; turning a column into
// a member slot through diskOrder is left to the caller. The catalogue is filled once, by the
// constructor: parse walks the numbered ids and readProduct fills each product from its presets
// and then its own section. The name tables serve both halves, for reading INI values and for
// writing the dumps.
const std::array<const char*, 3> RAIDTypeNames = {"RAID0", "RAID5", "JBOD"};
// The position in each table is the enum value, so entries must stay in step with TRAIDType and
// TParityRotation.
const std::array<const char*, 7> ParityRotationNames = {"none",        "forward",      "backward",     "forwarddyn",
                                                        "backwarddyn", "forwarddelay", "backwarddelay"};

const char* RAIDTypeName(uint32_t type) noexcept
{
    return type < RAIDTypeNames.size() ? RAIDTypeNames[type] : "";
}

const char* ParityRotationName(uint32_t rotation) noexcept
{
    return rotation < ParityRotationNames.size() ? ParityRotationNames[rotation] : "";
}

bool RAIDTypeFromName(std::string_view name, TRAIDType& type)
{
    for (uint32_t i = 0; i < RAIDTypeNames.size(); ++i) {
        if (name == RAIDTypeNames[i]) {
            type = static_cast<TRAIDType>(i);
            return true;
        }
    }
    return false;
}

bool ParityRotationFromName(std::string_view name, TParityRotation& rotation)
{
    for (uint32_t i = 0; i < ParityRotationNames.size(); ++i) {
        if (name == ParityRotationNames[i]) {
            rotation = static_cast<TParityRotation>(i);
            return true;
        }
    }
    return false;
}

int64_t StrToInt64(const std::string& text)
{
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars accepts a minus sign but no plus, so a plus is stepped over here.
    if (first != last && *first == '+') ++first;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // Besides text without digits, this refuses trailing characters ("12x" stops before the end)
    // and numbers beyond 64 bits, which from_chars reports as an error.
    if (text.empty() || first == last || error != std::errc() || end != last)
        throw EConvertError("\"" + text + "\" is not a valid integer value");
    return value;
}

// ---- TRAIDParameters ------------------------------------------------------------

TRAIDParameters::TRAIDParameters(TRAIDType raidType, uint8_t diskCount, int64_t firstSector, int32_t stripeSectors,
                                 TParityRotation parityRotation)
    : raidType(raidType)
{
    firstSectors.reserve(16);
    // The defaults come first: setDiskCount leaves the count untouched when it refuses a value,
    // and setAllFirstSectors needs the slots that reset creates.
    reset();
    setDiskCount(diskCount);
    setAllFirstSectors(firstSector);
    this->stripeSectors = stripeSectors;
    this->parityRotation = parityRotation;
}

void TRAIDParameters::reset()
{
    parityRotation = prBackwardDyn;
    diskCount = 0;
    // There is an entry for all 14 slots whatever the disk count, so first sectors can be set
    // before the count and survive a change of it.
    firstSectors.assign(MaxDisks, 0);
    for (int32_t p = 0; p < MaxDisks; ++p) diskOrder[p] = p;
}

void TRAIDParameters::assign(const TRAIDParameters& other)
{
    raidType = other.raidType;
    diskCount = other.diskCount;
    stripeSectors = other.stripeSectors;
    parityRotation = other.parityRotation;
    firstSectors = other.firstSectors;
    diskOrder = other.diskOrder;
}

bool TRAIDParameters::setDiskCount(uint8_t count)
{
    if (count < 2 || count > MaxDisks) {
        LogFmt(TLogLevel::Error, "Error: invalid disk count (%d)!", count);
        return false;
    }
    diskCount = count;
    return true;
}

void TRAIDParameters::setFirstSector(int32_t slot, int64_t sector)
{
    if (slot < 0 || static_cast<size_t>(slot) >= firstSectors.size())
        throw EBadIndex("Bad index passed to vector set!");
    firstSectors[static_cast<size_t>(slot)] = sector;
}

int64_t TRAIDParameters::getFirstSector(int32_t slot) const
{
    if (slot < 0 || static_cast<size_t>(slot) >= firstSectors.size())
        throw EBadIndex("Bad index passed to vector get!");
    return firstSectors[static_cast<size_t>(slot)];
}

void TRAIDParameters::setAllFirstSectors(int64_t sector)
{
    for (int32_t slot = 0; slot < MaxDisks; ++slot) setFirstSector(slot, sector);
}

std::string TRAIDParameters::getDiskOrderText() const
{
    std::string text;
    for (int32_t p = 0; p < diskCount; ++p) {
        if (p > 0) text += "-";
        // Slots count from 0 inside and from 1 in the text: the order {2, 0, 1} reads "3-1-2".
        text += std::to_string(diskOrder[p] + 1);
    }
    return text;
}

void TRAIDParameters::setDiskOrderText(std::string text)
{
    // Numbers go into a copy, which replaces the order only once the whole text has been accepted.
    // Positions the text doesn't reach keep their entry: "2-1" applied to 1-2-3 gives 2-1-3.
    std::array<int32_t, MaxDisks> scratch = diskOrder;
    for (size_t i = 0;; ++i) {
        const std::string token = ExtractToken(text, '-');
        if (token.empty()) break;
        // More numbers than positions cannot name a valid order.
        if (i >= scratch.size()) return;
        int64_t number = 0;
        try {
            number = StrToInt64(token);
        } catch (const EConvertError&) {
            return;
        }
        // The limit is the current disk count, so the count has to be set before the order.
        if (number - 1 < 0 || number - 1 >= diskCount) return;
        scratch[i] = static_cast<int32_t>(number - 1);
    }
    diskOrder = scratch;
}

// Gives the column, not the member slot, that holds a row's parity. For 4 disks, rows 0 to 3 give
// 0, 1, 2, 3 with prForward, 3, 0, 1, 2 with prForwardDyn, and 3, 2, 1, 0 with prBackward and
// prBackwardDyn. The delay variants move on only after n rows: rows 0 to 3 give 3, then rows 4 to
// 7 give 0 with prForwardDelay and 2 with prBackwardDelay.
int32_t TRAIDParameters::getParityDisk(int64_t row) const
{
    const uint64_t n = diskCount;
    const auto r = static_cast<uint64_t>(row);
    switch (parityRotation) {
    case prForward:
        return static_cast<int32_t>(r % n);
    case prForwardDyn:
        return static_cast<int32_t>((r + n - 1) % n);
    case prForwardDelay:
        return static_cast<int32_t>((r / n + n - 1) % n);
    case prBackwardDelay:
        return static_cast<int32_t>(n - 1 - (r / n) % n);
    default:
        // prNone would land here too, so the mappings test hasParity before they call this.
        return static_cast<int32_t>(n - 1 - r % n);
    }
}

void TRAIDParameters::computeRowCol(uint64_t stripeBlock, int64_t& row, int32_t& column, int32_t& parity) const
{
    const uint64_t n = diskCount;
    // The rotation alone decides whether a row loses a column to parity; raidType plays no part in
    // the mapping.
    if (!hasParity()) {
        row = static_cast<int64_t>(stripeBlock / n);
        column = static_cast<int32_t>(stripeBlock % n);
        return;
    }
    row = static_cast<int64_t>(stripeBlock / (n - 1));
    parity = getParityDisk(row);
    const auto k = static_cast<int32_t>(stripeBlock % (n - 1));
    // The Dyn rotations start a row's data in the column after the parity and wrap around; the
    // others fill columns from the left and step over the parity. With 4 disks, block 4 is in row
    // 1 with k = 1, and backward rotation puts that row's parity in column 2. prBackwardDyn then
    // gives (1 + 2 + 1) % 4 = column 0, while prBackward gives column 1, as 1 lies left of the
    // parity.
    if (parityRotation == prForwardDyn || parityRotation == prBackwardDyn)
        column = static_cast<int32_t>((k + parity + 1) % static_cast<int32_t>(n));
    else
        column = k >= parity ? k + 1 : k;
}

// Inverse of computeRowCol, so a change to one formula needs the matching change in the other. For
// a parity column the result is left at the row's first data block, which is not the column's own
// content.
bool TRAIDParameters::computeStripeBlock(int32_t column, int64_t row, int64_t& stripeBlock) const
{
    const int64_t n = diskCount;
    if (!hasParity()) {
        stripeBlock = column + row * n;
        return true;
    }
    stripeBlock = row * (n - 1);
    const int32_t parity = getParityDisk(row);
    if (column == parity) return false;
    // Adding n - 1 before subtracting the parity keeps the dividend from going negative. For 4
    // disks with prBackwardDyn, column 0 of row 1 has parity 2: (0 + 3 - 2) % 4 = 1, and 3 + 1 is
    // block 4 again.
    if (parityRotation == prForwardDyn || parityRotation == prBackwardDyn)
        stripeBlock += (column + (n - 1) - parity) % n;
    else
        stripeBlock += column > parity ? column - 1 : column;
    return true;
}

void TRAIDParameters::dump() const
{
    Log(TLogLevel::Info, "-------------RAIDParameters dump-----------");
    LogFmt(TLogLevel::Info, "type: %s", RAIDTypeName(raidType));
    LogFmt(TLogLevel::Info, "diskRotationCount: %d", diskCount);
    LogFmt(TLogLevel::Info, "diskOrder: %s", getDiskOrderText());
    LogFmt(TLogLevel::Info, "stripeSectors:     %d", stripeSectors);
    LogFmt(TLogLevel::Info, "parityRotation:    %s", ParityRotationName(parityRotation));
    for (int32_t i = 0; i < diskCount; ++i) LogFmt(TLogLevel::Info, "  idx%02d firstsec=%d", i, getFirstSector(i));
    Log(TLogLevel::Info, "layout:");
    constexpr int64_t GridRows = 10;
    std::array<std::array<std::string, MaxDisks>, GridRows> grid;
    // Cells that receive no block number keep the star, which is how parity shows in the drawing.
    for (auto& gridRow : grid) gridRow.fill("*");
    // Without members there is no layout to draw (the mapping divides by the count).
    for (uint64_t b = 0; diskCount >= 2; ++b) {
        int64_t row = 0;
        int32_t column = 0;
        int32_t parity = -1;
        computeRowCol(b, row, column, parity);
        // Blocks fill the rows in ascending order, so the first one past the grid ends the
        // drawing: after 30 blocks for 4 disks with parity, after 40 without.
        if (row >= GridRows) break;
        grid[static_cast<size_t>(row)][static_cast<size_t>(column)] = std::to_string(b);
        int64_t back = 0;
        // Each block drawn is also mapped back, and a result other than the block itself is logged
        // as an error in the mapping pair.
        const bool isData = computeStripeBlock(column, row, back);
        if ((!isData && column != parity) || (isData && back != static_cast<int64_t>(b)))
            LogFmt(TLogLevel::Error, "Error: computeStripeBlock (%d) or computeRowCol (%d) is broken (row=%d, col=%d)!",
                   back, b, row, column);
    }
    for (const auto& gridRow : grid) {
        std::string line;
        for (int32_t c = 0; c < diskCount; ++c) line += " " + gridRow[static_cast<size_t>(c)];
        Log(TLogLevel::Info, line);
    }
    Log(TLogLevel::Info, "-------------------------------------");
}

// ---- Product catalogue ----------------------------------------------------------

std::string TRAIDProduct::getDisplayName() const
{
    std::string text = RAIDTypeName(type);
    if (!name.empty()) text += " - " + name;
    return text;
}

TRAIDProductsFile::TRAIDProductsFile() : TRAIDProductsFile(GetResourcePath("raidproducts", "ini", "")) {}

TRAIDProductsFile::TRAIDProductsFile(const std::string& path)
{
    // The indent is undone after dump, so the lines of parse and dump appear nested in the log.
    if (globalLogger) globalLogger->IncIndent();
    Log(TLogLevel::Info, "TRAIDProductsFile.create");
    products.reserve(16);
    // A missing file is logged by parse and leaves an empty catalogue; the constructor still
    // completes.
    parse(path);
    dump();
    if (globalLogger) globalLogger->DecIndent();
}

TRAIDProductsFile::~TRAIDProductsFile()
{
    Log(TLogLevel::Info, "TRAIDProductsFile.destroy");
}

const TRAIDProduct* TRAIDProductsFile::getProduct(int32_t index) const
{
    if (index < 0 || index >= getCount()) return nullptr;
    // The catalogue keeps ownership, so the pointer is good only as long as the catalogue lives.
    return products[static_cast<size_t>(index)].get();
}

int32_t TRAIDProductsFile::findProduct(const std::string& id) const
{
    // When an id occurs twice, the first entry wins.
    for (int32_t i = 0; i < getCount(); ++i)
        if (products[static_cast<size_t>(i)]->id == id) return i;
    return -1;
}

void TRAIDProductsFile::parse(const std::string& path)
{
    LogFmt(TLogLevel::Info, "TRAIDProductsFile.parse: filename=%s", path);
    if (path.empty() || !FileExistsUNC(path)) {
        LogFmt(TLogLevel::Error, "TRAIDProductsFile.parse: %s not found - exiting", path);
        return;
    }
    LogFmt(TLogLevel::Info, "TRAIDProductsFile.parse (%s)", path);
    try {
        TMemoryStream content;
        LoadFileSkipBOM(path, content);
        TMemIniFile ini;
        ini.SetStrings(TMemIniFile::SplitLines(content.DataAsString()));
        for (int32_t i = 0; i < MaxProducts; ++i) {
            const std::string id = ini.ReadString("ids", std::to_string(i), "");
            // Gaps in the numbering are skipped, so a product's index in the list can be lower
            // than its key: keys 0, 2 and 5 become indexes 0, 1 and 2.
            if (id.empty()) continue;
            auto product = std::make_unique<TRAIDProduct>();
            product->id = id;
            TRAIDProduct& added = *product;
            // The product joins the list before its section is read. An exception while reading
            // therefore leaves it there with the values set so far, and ends the loading of later
            // ids. The reference stays valid because the list holds pointers, not the products
            // themselves.
            products.push_back(std::move(product));
            std::vector<std::string> sectionsBeingRead;
            readProduct(ini, id, added, sectionsBeingRead);
        }
    } catch (const std::exception&) {
        LogFmt(TLogLevel::Error, "Exception occured parsing file: %s", path);
    }
}

namespace {

// A value whose first character is 1 is true, any other value false; an
// empty value keeps the setting.
void ReadFlag(const TMemIniFile& ini, const std::string& section, const char* key, bool& flag)
{
    const std::string value = ini.ReadString(section, key, "");
    if (!value.empty()) flag = value[0] == '1';
}

// A value that is not a number keeps the setting.
void ReadNumber(const TMemIniFile& ini, const std::string& section, const char* key, int32_t& number)
{
    try {
        // The current number serves as the default, so a missing key writes back the same value.
        // Numbers outside 32 bits are ignored too.
        const int64_t value = StrToInt64(ini.ReadString(section, key, std::to_string(number)));
        if (value >= INT32_MIN && value <= INT32_MAX) number = static_cast<int32_t>(value);
    } catch (const EConvertError&) {
    }
}

std::string RotationSetText(TParityRotationSet rotations)
{
    std::string text;
    for (uint32_t r = 0; r < ParityRotationNames.size(); ++r)
        if (rotations & (TParityRotationSet{1} << r)) text += std::string(ParityRotationNames[r]) + " ";
    return text;
}

}  // namespace

// Works depth first on a single product: each preset, from left to right, writes its values into
// it, and the section's own keys come last. A later preset thus overrides an earlier one, and the
// section overrides them all. Presets may name presets of their own.
void TRAIDProductsFile::readProduct(const TMemIniFile& ini, const std::string& section, TRAIDProduct& product,
                                    std::vector<std::string>& sectionsBeingRead)
{
    // Section names compare without regard to letter case, as the INI reader
    // finds them.
    const std::string folded = AsciiLowerCase(section);
    if (std::find(sectionsBeingRead.begin(), sectionsBeingRead.end(), folded) != sectionsBeingRead.end()) {
        LogFmt(TLogLevel::Error, "TRAIDProductsFile.readProduct: defaults of %s lead back to %s - ignored", product.id,
               section);
        return;
    }
    // The section must be on the chain before its presets are read, or one that names itself would
    // recurse without end.
    sectionsBeingRead.push_back(folded);

    std::string presets = ini.ReadString(section, "defaults", "");
    while (!presets.empty()) {
        const std::string preset = ExtractToken(presets, ' ');
        if (!preset.empty()) readProduct(ini, preset, product, sectionsBeingRead);
    }

    // Here and below, a key that is absent keeps what the presets set, because the current value
    // is passed as the default or the lookup leaves its target alone.
    product.name = ini.ReadString(section, "name", product.name);
    RAIDTypeFromName(ini.ReadString(section, "type", ""), product.type);
    ReadFlag(ini, section, "allowProbe", product.allowProbe);
    ReadNumber(ini, section, "defaultFirstSector", product.defaultFirstSector);
    ReadNumber(ini, section, "defaultStripeSize", product.defaultStripeSize);
    ParityRotationFromName(ini.ReadString(section, "defaultParityRotation", ""), product.defaultParityRotation);
    product.probeFirstSectors = ini.ReadString(section, "probeFirstSectors", product.probeFirstSectors);
    product.probeStripeSizes = ini.ReadString(section, "probeStripeSizes", product.probeStripeSizes);
    ReadFlag(ini, section, "probeDiskOrder", product.probeDiskOrder);

    std::string rotations = ini.ReadString(section, "probeParityRotations", "");
    if (!rotations.empty()) {
        // A list given here replaces the one inherited from the presets instead of adding to it.
        product.probeParityRotations = 0;
        while (!rotations.empty()) {
            const std::string token = ExtractToken(rotations, ' ');
            // Two blanks in a row end the list.
            if (token.empty()) break;
            TParityRotation rotation = prNone;
            ParityRotationFromName(token, rotation);
            // "forward backward" sets bits 1 and 2, giving 2 + 4 = 6.
            product.probeParityRotations |= RotationBit(rotation);
        }
    }
    // Only the active chain is remembered, so two presets may share a third, which is then read
    // twice without being taken for a loop.
    sectionsBeingRead.pop_back();
}

void TRAIDProductsFile::dump() const
{
    LogFmt(TLogLevel::Info, "TRAIDProductsFile.dump - entries: %d", getCount());
    for (const auto& p : products)
        LogFmt(TLogLevel::Info,
               "%-10s: %-25s (dFirstSec=%d, dStripeSize=%d, dParity=%s, pFirstSectors=%s, pStripeSizes=%s, "
               "pDiskOrder=%d, pParity=%s)",
               p->id, p->getDisplayName(), p->defaultFirstSector, p->defaultStripeSize,
               ParityRotationName(p->defaultParityRotation), p->probeFirstSectors, p->probeStripeSizes,
               p->probeDiskOrder ? 1 : 0, RotationSetText(p->probeParityRotations));
}

}  // namespace vestrel
