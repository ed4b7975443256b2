// SPDX-License-Identifier: GPL-3.0-or-later
// MFT records: every record of the fixture images against The Sleuth Kit's
// istat, the $Volume record against ntfsinfo, and records patched by hand
// with damage that no tool writes.
#include <ctime>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <tuple>

#include "ntfstest.h"

namespace vestrel::test {
namespace {

// (type, name, resident, size) of one attribute as istat lists it.
using AttributeKey = std::tuple<uint32_t, std::string, bool, int64_t>;

// The expected side of the istat comparison. For a record that is not allocated both sets stay
// empty, so a caller has to test allocated before it compares anything. Both sets are ordered
// containers, so the order in which istat prints its lines does not matter.
struct IstatRecord {
    bool allocated = false;
    // A multiset, because one record can hold two attributes with the same key: two unnamed
    // $FILE_NAME attributes of equal size give the same tuple twice, and a set would hide it if
    // the parser lost one of them.
    std::multiset<AttributeKey> attributes;
    // (name, parent, creation time) of every $FILE_NAME.
    std::set<std::tuple<std::string, int64_t, std::string>> fileNames;
};

// laterExtent: the record is an extension record whose extents start
// after VCN 0.
IstatRecord ParseIstat(const std::string& output, bool laterExtent)
{
    IstatRecord result;
    // The leading newline ties the match to the start of a line, so a "Not Allocated File" line
    // does not count. Empty output, as from a tool that failed to run, also ends here and reads as
    // a record that is not allocated.
    if (output.find("\nAllocated File") == std::string::npos) return result;
    result.allocated = true;
    std::stringstream lines(output);
    std::string line;
    // The groups are type number, name, residency and size. The lazy gap before "size: " stops at
    // the first match, so a line that ends in "size: 5000  init_size: 4096" gives 5000 and not the
    // initialized size.
    const std::regex attribute(R"(^Type: \S+ \((\d+)-\d+\)\s+Name: (.*?)\s+(Resident|Non-Resident)[^\n]*?size: (\d+))");
    std::string name;
    int64_t parent = -1;
    bool inFileName = false;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (std::regex_search(line, m, attribute)) {
            const bool resident = m[3] == "Resident";
            // istat writes "N/A" for an unnamed attribute where the parser keeps an empty name.
            // With laterExtent set, a non-resident size becomes -1, the same marker KeyOf uses, so
            // the two keys still meet in the comparison.
            result.attributes.insert({static_cast<uint32_t>(std::stoul(m[1])), m[2] == "N/A" ? "" : m[2].str(),
                                      resident, resident || !laterExtent ? std::stoll(m[4]) : -1});
        } else if (line == "$FILE_NAME Attribute Values:") {
            // The flag is needed because other sections of the output also have lines that begin
            // with "Created:". It opens at a $FILE_NAME heading and closes at that section's
            // creation time, so a record with several names yields one tuple for each.
            inFileName = true;
        } else if (inFileName && line.rfind("Name: ", 0) == 0) {
            name = line.substr(6);
        } else if (inFileName && line.rfind("Parent MFT Entry: ", 0) == 0) {
            parent = std::stoll(line.substr(18));
        } else if (inFileName && line.rfind("Created:\t", 0) == 0) {
            // Nine characters are the label with its tab, and the next 19 are "YYYY-MM-DD
            // HH:MM:SS". Fractions of a second and the time zone that follow are dropped, which
            // leaves the format UtcText produces.
            result.fileNames.insert({name, parent, line.substr(9, 19)});
            inFileName = false;
        }
    }
    return result;
}

std::string UtcText(uint32_t unixTime)
{
    const time_t t = unixTime;
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

// An extent after the first carries no sizes; istat then counts its
// clusters instead, so only the first extent's size is compared.
AttributeKey KeyOf(const TAttribute& attr)
{
    // Start VCN 0 marks the first extent, the one that carries the sizes. A resident attribute has
    // no extents and is compared by its size in every case.
    const bool laterExtent = !attr.isResident() && attr.getStartVCN() > 0;
    return {attr.type, attr.name, attr.isResident(), laterExtent ? -1 : attr.getDataSize()};
}

// What istat shows of a record: its own attributes and list, and the first
// extent of every attribute in the extension records the list names.
std::multiset<AttributeKey> DecodedAttributes(const LoadedNtfs& ntfs, TFileRecord& record)
{
    // Three sources make up the result: the record's own attributes, its attribute list, which is
    // held apart from fAttributes and so is added by itself, and the attributes of the extension
    // records. A record without a list is finished after the first.
    std::multiset<AttributeKey> keys;
    for (const auto& attr : record.fAttributes) keys.insert(KeyOf(*attr));
    if (!record.attrListAttr) return keys;
    keys.insert(KeyOf(*record.attrListAttr));
    // A list can name the same extension record in several entries. Collecting the numbers in a
    // set loads each record once, so its attributes are not counted twice.
    std::set<int64_t> extensions;
    for (const auto& entry : record.attrListAttr->entries) extensions.insert(MFTNumberOf(entry->recordReference));
    for (int64_t number : extensions) {
        auto extension = ntfs.record(number, TFileRecord::loCopyAttributes);
        for (const auto& attr : extension->fAttributes)
            if (attr->getStartVCN() == 0) keys.insert(KeyOf(*attr));
    }
    return keys;
}

class NtfsImageRecords : public ::testing::TestWithParam<NtfsImage> {};

TEST_P(NtfsImageRecords, EveryRecordDecodesAsIstat)
{
    if (GetParam().clusterSize > 65536) GTEST_SKIP() << "The Sleuth Kit reads no clusters above 64 KiB";
    auto ntfs = LoadImage(GetParam());
    // This has to stop the test rather than just report, because the next lines go through
    // volume->MFT and its data attribute.
    ASSERT_TRUE(ntfs->mftLoaded);
    const auto image = NtfsImagePath(GetParam().name);
    const int64_t records =
        ntfs->volume->MFT->dataObj->getDataSize() / ntfs->volume->ntfsparams->BytesPerFileRecord;
    ASSERT_GE(records, 24);
    // The system records, every file of the manifest and the extension
    // records their lists name (istat takes a while per call, so not every
    // free record of the MFT).
    std::set<int64_t> numbers;
    for (int64_t n = 0; n < std::min<int64_t>(records, 27); ++n) numbers.insert(n);
    // A set again, so that manifest entries that share a record number load it once. The records
    // are opened here only to learn which extension records their lists name; the comparison below
    // loads them anew.
    std::set<int64_t> files;
    for (const ManifestEntry& entry : ReadManifest(GetParam().name)) files.insert(entry.mftNo);
    for (int64_t file : files) {
        numbers.insert(file);
        auto record = ntfs->record(file);
        if (record->attrListAttr)
            for (const auto& listEntry : record->attrListAttr->entries)
                numbers.insert(MFTNumberOf(listEntry->recordReference));
    }
    std::vector<std::pair<int64_t, std::future<std::string>>> runs;
    // Every istat call starts at once on a thread of its own, and the loop below waits for them
    // one after another. The lambda copies the path and the number, so no thread depends on the
    // loop variable.
    for (int64_t n : numbers)
        runs.emplace_back(n, std::async(std::launch::async, [image, n] {
                              return RunTool({"istat", image.string(), std::to_string(n)}).output;
                          }));
    int compared = 0;
    for (auto& [n, output] : runs) {
        auto record = ntfs->record(n);
        // Only an extension record, one with a base record, can start past VCN 0. The answer has
        // to be known before the text is parsed, because istat's output does not tell a counted
        // size from a stored one.
        const bool laterExtent =
            record->baseRecordCont && std::any_of(record->fAttributes.begin(), record->fAttributes.end(),
                                                  [](const auto& attr) { return attr->getStartVCN() > 0; });
        const IstatRecord expected = ParseIstat(output.get(), laterExtent);
        if (!expected.allocated) continue;
        ASSERT_TRUE(record->isValid()) << "MFT " << n;
        EXPECT_EQ(record->MFTNo, n);
        EXPECT_EQ(record->BytesAllocatedOnDisk, ntfs->volume->ntfsparams->BytesPerFileRecord);
        EXPECT_EQ(DecodedAttributes(*ntfs, *record), expected.attributes) << "MFT " << n;
        ++compared;
        // Records without a $FILE_NAME, such as many extension records, have passed the attribute
        // comparison by now and have no name to check.
        if (expected.fileNames.empty()) continue;
        // $FILE_NAME times are UTC, as istat prints them.
        const auto mine = std::make_tuple(record->getFileName(), record->getParentMFTNo(),
                                          UtcText(record->getCreatedTime()));
        // istat lists every name of the record, for instance a DOS and a Win32 one, while the
        // parser settles on one. The check is that name, parent and time together match one listed
        // entry, so a name mixed with another entry's parent fails.
        EXPECT_EQ(expected.fileNames.count(mine), 1u) << "MFT " << n << " " << record->getFileName();
    }
    // Records that istat does not show as allocated are skipped without a failure, so a tool that
    // printed nothing would let the loop pass. This lower bound catches that.
    EXPECT_GE(compared, 20);
}

TEST_P(NtfsImageRecords, VolumeLabelAndVersionAsNtfsinfo)
{
    const ToolResult info = RunTool({"ntfsinfo", "-m", "-f", NtfsImagePath(GetParam().name).string()});
    ASSERT_EQ(info.exitCode, 0);
    auto ntfs = LoadImage(GetParam());
    // Record 3 is $Volume. Options 19 are 0x10 plus the low bits 0x03; 0x10 is one of the two bits
    // that make a record parse at all, as LoadModesKeepTheirEffects shows.
    auto volume = ntfs->record(3, 19);
    // dynamic_cast turns both a missing attribute and one decoded into another class into null, so
    // the single assertion below covers both cases.
    auto* information = dynamic_cast<TAttributeVOLUMEINFORMATION*>(
        FindAttribute(volume.get(), ntfsattr::VolumeInformation, 0, 0, "", false, 0));
    ASSERT_NE(information, nullptr);
    const std::string version =
        std::to_string(information->majorVersion) + "." + std::to_string(information->minorVersion);
    // The newline is part of the text searched for, so version 3.1 cannot match the beginning of a
    // longer number such as 3.10. The flags below are matched without one, which allows more text
    // after them on the line.
    EXPECT_NE(info.output.find("\tVolume Version: " + version + "\n"), std::string::npos) << version;
    char flags[16];
    std::snprintf(flags, sizeof flags, "0x%04x", information->volumeFlags);
    EXPECT_NE(info.output.find(std::string("\tVolume Flags: ") + flags), std::string::npos) << flags;
    EXPECT_EQ(ntfs->volume->name, "VOL_" + GetParam().name);
}

// The image name becomes the suffix of each test name, so a failure shows at once which fixture it
// came from.
INSTANTIATE_TEST_SUITE_P(Images, NtfsImageRecords, ::testing::ValuesIn(NtfsImages()),
                         [](const auto& info) { return info.param.name; });

// ---- Records built by hand --------------------------------------------------------------

std::vector<uint8_t> StandardInformation()
{
    // 48 zero bytes fill the value. The tests that add this attribute check none of its fields;
    // they need it only as an ordinary attribute ahead of the others.
    return std::vector<uint8_t>(48, 0);
}

// No terminator is added, so the value is as long as the text: "data" gives 4 bytes, and the size
// checks in the tests rely on that.
std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Parses a built record without any image behind it. build(false) gives the record as it looks
// once the fixup has been applied, so none is needed here. The default options 11 contain 0x08,
// without which, or 0x10, nothing would be parsed. A volume is needed only where a test checks
// clusters or reads them.
std::unique_ptr<TFileRecord> FromMemory(const RecordBuilder& builder, uint32_t options = 11,
                                        TNTFSVolume* volume = nullptr)
{
    const std::vector<uint8_t> bytes = builder.build(false);
    return TFileRecord::CreateFromMemory(bytes.data(), static_cast<uint32_t>(bytes.size()), volume, -1, options);
}

// Everything a parse leaves in a record, as text: two records that parsed
// alike describe alike.
std::string Described(const TFileRecord& record)
{
    // Pointers are never printed, since a rebuilt and a new record hold different objects. The
    // text says instead which attribute dataObj, fileNameAttr and indexRootAttr refer to, as a 1
    // or 0 in that attribute's line, so a pointer left over from an earlier record shows up as a
    // difference.
    std::ostringstream text;
    text << record.isValid() << ' ' << record.fStatus << ' ' << record.MFTNo << ' ' << record.Ofs << ' '
         << record.BytesAllocatedOnDisk << ' ' << record.SequenceNumber << ' ' << record.HeaderFlags << ' '
         << record.AttributeError << ' ' << record.getFileName() << ' ' << record.getParentMFTNo() << ' '
         << record.getFileAttributes() << ' ' << record.getCreatedTime() << ' ' << record.getModifiedTime() << ' '
         << (record.baseRecordCont ? record.baseRecordCont->MFTNo : -1) << ' ' << (record.attrListAttr != nullptr)
         << '\n';
    for (const auto& attr : record.fAttributes) {
        text << attr->className() << ' ' << attr->type << ' ' << attr->name << ' ' << attr->flags << ' '
             << attr->getDataSize() << ' ' << attr->getAllocatedSize() << ' ' << attr->getInitializedSize() << ' '
             << attr->getStartVCN() << ' ' << attr->getLastVCN() << ' ' << attr->getValuePosition() << ' '
             << attr->getRunListPosition() << ' ' << int{attr->getCompressionUnit()} << ' '
             << (attr.get() == record.dataObj) << (attr.get() == record.fileNameAttr)
             << (attr.get() == record.indexRootAttr) << " value";
        // int{} prints the byte as a number. Without it the stream would write uint8_t values as
        // characters, and a mismatch would be unreadable.
        for (int64_t i = 0; i < attr->getValueLength(); ++i) text << ' ' << int{attr->getValue()[i]};
        text << " runlist";
        for (uint32_t i = 0; i < attr->getRunListLength(); ++i) text << ' ' << int{attr->getRunList()[i]};
        text << " runs";
        for (const TRun& run : attr->getRuns()) text << ' ' << run.vcn << ':' << run.lcn << ':' << run.length;
        text << '\n';
    }
    for (const auto& [name, attr] : record.fStreams) text << "stream " << name << ' ' << attr->getDataSize() << '\n';
    if (const TAttributeIndexRoot* root = record.indexRootAttr)
        text << "root " << root->rootFlags << ' ' << root->bytesPerIndexBlock << ' ' << root->clustersPerIndexBlock
             << ' ' << root->entries.size() << ' ' << root->isComplete() << '\n';
    return text.str();
}

// The lost-file scan parses every carved record into one record whose
// attribute objects are taken again: each record of an image parses into
// it as into a new one, whatever the record before it held (folders, files
// with runs or resident data, extension records, free records), in both
// orders and with damaged records between.
TEST_P(NtfsImageRecords, RebuiltRecordParsesAsANewOne)
{
    auto ntfs = LoadImage(GetParam());
    ASSERT_TRUE(ntfs->mftLoaded);
    TNTFSVolume* volume = ntfs->volume.get();
    const uint32_t size = volume->ntfsparams->BytesPerFileRecord;
    const int64_t records = std::min<int64_t>(volume->MFT->dataObj->getDataSize() / size, 4096);
    std::vector<std::vector<uint8_t>> bytes;
    for (int64_t n = 0; n < records; ++n) {
        std::vector<uint8_t> record(size);
        // The records are read through the runs of $MFT itself, so a fragmented table needs no
        // special care. A short read ends the test, because the rest of the buffer would hold
        // zeros and not a record.
        ASSERT_EQ(ReadNonResidentBody(volume->MFT->dataObj, record.data(), size, n * size, size, false, false), size);
        // On disk the last two bytes of each sector hold the update sequence number. The real
        // bytes have to be back in place before the parse, because attributes may run across those
        // positions.
        TFileRecord::ApplyFixup(record.data(), size, n);
        bytes.push_back(std::move(record));
    }
    // Damage between them: a name value too short for its fields, a record
    // of no attributes, a header cut short.
    RecordBuilder shortName;
    shortName.resident(0x30, u"", std::vector<uint8_t>(0x30, 0x11));
    shortName.resident(0x80, u"", Bytes("data"));
    const std::vector<std::vector<uint8_t>> damaged = {shortName.build(false), RecordBuilder().build(false),
                                                       std::vector<uint8_t>(0x20, 0)};
    // One index covers both groups. With 100 image records, 0 to 99 are those and 100 to 102 the
    // damaged ones. The first pass ends with the damaged ones and the reverse pass begins with
    // them, so the reused record meets them between intact records.
    std::vector<size_t> order(bytes.size() + damaged.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<size_t> reverse(order.rbegin(), order.rend());
    const auto bytesOf = [&](size_t i) -> const std::vector<uint8_t>& {
        return i < bytes.size() ? bytes[i] : damaged[i - bytes.size()];
    };
    const uint32_t options = TFileRecord::loParseAttributes | TFileRecord::loParseIndexRoot | 0x04;
    // Declared before the record that points at it. Locals are destroyed in reverse order, so the
    // spares outlive the record that uses them.
    TAttributeSpares spares;
    TFileRecord reused(volume);
    reused.spares = &spares;
    int files = 0;
    for (const auto& sequence : {order, reverse}) {
        for (size_t i : sequence) {
            const auto& record = bytesOf(i);
            // A made-up offset that differs for each record. Described prints it, so an offset
            // kept from the record before would be noticed.
            const int64_t ofs = static_cast<int64_t>(i) * size;
            const uint32_t length = static_cast<uint32_t>(record.size());
            auto fresh = TFileRecord::CreateFromMemory(record.data(), length, volume, ofs, options);
            reused.rebuildFromMemory(record.data(), length, ofs, options);
            // The new record is the reference. The assertion stops at the first difference,
            // because the reused record carries its state on and later mismatches could be mere
            // consequences of this one.
            ASSERT_EQ(Described(reused), Described(*fresh)) << "record " << i;
            files += fresh->isValid() && fresh->dataObj != nullptr;
        }
    }
    // Each record is visited in two passes, so 20 files with an unnamed data attribute count 40
    // times. Without this bound the test could pass on records that never parsed as valid.
    EXPECT_GE(files, 2 * 20);
}

// Names and labels as UTF-16LE units: ASCII ones up to a unit 0 or their
// length, others through the UTF-8 converter, a unit 0 ending either kind,
// a lone surrogate replaced.
TEST(NtfsRecord, UTF16LETextOfNames)
{
    // The strings with a unit 0 inside are built with an explicit length, since conversion from a
    // plain literal would stop at that unit. The last case sits on the border between the two
    // ways: U+007F still takes one UTF-8 byte and U+0080 the first two-byte form.
    const std::pair<std::u16string, std::string> cases[] = {
        {u"", ""},
        {u"file0.bin", "file0.bin"},
        {std::u16string(u"ab\0cd", 5), "ab"},
        {u"\u00e9t\u00e9", "\xc3\xa9t\xc3\xa9"},
        {u"abc\u65e5", "abc\xe6\x97\xa5"},
        {std::u16string(u"ab\u00e9\0z", 5), "ab\xc3\xa9"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t{0xD800}) + u"x", "\xef\xbf\xbdx"},
        {u"\u007f\u0080", "\x7f\xc2\x80"},
    };
    for (const auto& [units, utf8] : cases) {
        std::vector<uint8_t> bytes;
        for (char16_t unit : units) {
            // Low byte first, as NTFS stores names: U+00E9 becomes E9 00. A character beyond
            // U+FFFF is already two units in the u16string, so units.size() counts units and not
            // characters.
            bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
            bytes.push_back(static_cast<uint8_t>(unit >> 8));
        }
        bytes.push_back(0xEE);  // past the length: never read
        EXPECT_EQ(UTF16LEText(bytes.data(), units.size()), utf8) << utf8;
    }
}

TEST(NtfsRecord, FileNamePreferenceStreamsAndTheEndOfTheWalk)
{
    RecordBuilder dosFirst;
    dosFirst.resident(0x10, u"", StandardInformation());
    // The second argument is the name's namespace: 0 POSIX, 1 Win32, 2 DOS, 3 Win32 and DOS in
    // one. The DOS name comes first so that the result cannot come from simply taking the first
    // name found.
    dosFirst.resident(0x30, u"", FileNameValue(u"LONGNA~1.TXT", 2));
    dosFirst.resident(0x30, u"", FileNameValue(u"long name.txt", 1, 42));
    dosFirst.resident(0x80, u"", Bytes("unnamed"));
    dosFirst.resident(0x80, u"ads", Bytes("one"));
    dosFirst.resident(0x80, u"ads", Bytes("two"));
    // Type 0x200 is not one the walk goes past, so the "after" stream behind it must be missing
    // from the streams and the attribute count below.
    dosFirst.resident(0x200, u"", Bytes("ends the walk"));
    dosFirst.resident(0x80, u"after", Bytes("never read"));
    auto record = FromMemory(dosFirst);
    ASSERT_TRUE(record->isValid());
    EXPECT_EQ(record->getFileName(), "long name.txt");
    EXPECT_EQ(record->getParentMFTNo(), 42);
    int fileNames = 0;
    for (const auto& attr : record->fAttributes) fileNames += attr->type == ntfsattr::FileName;
    EXPECT_EQ(fileNames, 1);
    // Two streams of the same name are both kept, in record order. The list is therefore no map,
    // and code that looks a stream up by name may meet duplicates.
    ASSERT_EQ(record->fStreams.size(), 2u);
    EXPECT_EQ(record->fStreams[0].first, "ads");
    EXPECT_EQ(record->fStreams[1].first, "ads");
    ASSERT_NE(record->dataObj, nullptr);
    EXPECT_EQ(record->dataObj->getDataSize(), 7);
    // One $STANDARD_INFORMATION, the Win32 name and three data attributes make five. The DOS name,
    // the attribute that ends the walk and the one after it are not among them.
    EXPECT_EQ(record->fAttributes.size(), 5u);

    RecordBuilder posixAfter;
    posixAfter.resident(0x30, u"", FileNameValue(u"Win32", 1));
    posixAfter.resident(0x30, u"", FileNameValue(u"posix", 0, 0));
    auto second = FromMemory(posixAfter);
    EXPECT_EQ(second->getFileName(), "Win32");
    // Unlike the DOS name above, the POSIX name stays among the attributes, but it does not
    // replace the Win32 name as the record's name or the source of its parent.
    EXPECT_EQ(second->fAttributes.size(), 2u);
    EXPECT_EQ(second->getParentMFTNo(), 5);  // parent reference 5 of the Win32 name
}

TEST(NtfsRecord, FileNameFieldsTimesInUtcAndShortValues)
{
    // 2020-01-01 00:00:00 UTC as a FILETIME.
    const int64_t fileTime = (int64_t{1577836800} + 11644473600LL) * 10000000LL;
    RecordBuilder builder;
    // A file reference packs a sequence number into the upper 16 bits and the record number into
    // the lower 48, here 7 and 77. getParentMFTNo must return only the lower part, while
    // parentReference keeps both. The flag 0x10000000 is what makes the record a directory.
    builder.resident(0x30, u"", FileNameValue(u"dated", 1, (uint64_t{7} << 48) | 77, 0x10000000, fileTime));
    auto record = FromMemory(builder);
    EXPECT_EQ(record->getCreatedTime(), 1577836800u);
    EXPECT_EQ(record->getModifiedTime(), 1577836800u);
    EXPECT_EQ(record->getAccessedTime(), 1577836800u);
    EXPECT_EQ(record->getParentMFTNo(), 77);
    EXPECT_EQ(record->fileNameAttr->parentReference >> 48, 7u);
    EXPECT_TRUE(record->isDirectory());

    // A value too short for the fields gives zeros; a name length beyond
    // the value is cut to it.
    RecordBuilder shortValue;
    // The fixed fields of $FILE_NAME take 0x42 bytes and this value has 0x30. It is filled with
    // 0x11 so that a field read from it in spite of that would not be zero.
    shortValue.resident(0x30, u"", std::vector<uint8_t>(0x30, 0x11));
    auto empty = FromMemory(shortValue);
    ASSERT_NE(empty->fileNameAttr, nullptr);
    EXPECT_EQ(empty->getCreatedTime(), 0u);
    EXPECT_EQ(empty->getFileName(), "");
    std::vector<uint8_t> longName = FileNameValue(u"abc", 1);
    // Byte 0x40 holds the name length in UTF-16 units. 200 units would take 400 bytes, but only
    // the 6 bytes of "abc" follow the fixed fields.
    longName[0x40] = 200;
    RecordBuilder cut;
    cut.resident(0x30, u"", longName);
    EXPECT_EQ(FromMemory(cut)->getFileName(), "abc");
}

TEST(NtfsRecord, EncryptedOnlyWithEfsKeyData)
{
    // Both names use attribute type 0x100, so the type alone does not tell that a file is
    // encrypted; the name has to be $EFS.
    const std::pair<std::u16string, bool> cases[] = {{u"$EFS", true}, {u"$TXF_DATA", false}};
    for (const auto& [name, encrypted] : cases) {
        RecordBuilder builder;
        builder.resident(0x30, u"", FileNameValue(u"file", 1));
        builder.resident(0x100, name, Bytes("key data"));
        auto record = FromMemory(builder);
        EXPECT_EQ((record->getFileAttributes() & NTFSFileAttrEncrypted) != 0, encrypted);
    }
    RecordBuilder emptyEfs;
    emptyEfs.resident(0x30, u"", FileNameValue(u"file", 1));
    // The name $EFS is not enough either: with an empty value there is no key data, and the flag
    // stays off.
    emptyEfs.resident(0x100, u"$EFS", {});
    EXPECT_EQ(FromMemory(emptyEfs, 8)->getFileAttributes() & NTFSFileAttrEncrypted, 0u);
}

TEST(NtfsRecord, LoadModesKeepTheirEffects)
{
    RecordBuilder builder;
    builder.resident(0x30, u"", FileNameValue(u"empty", 1));
    builder.resident(0x80, u"", {});
    // The same empty $DATA is loaded in both modes. With 0x08 it is kept as an attribute of size
    // 0; with 0x10, which sets stOwnCopies, it is dropped and its type is left in AttributeError.
    auto pointing = FromMemory(builder, 8);
    ASSERT_NE(pointing->dataObj, nullptr);
    EXPECT_EQ(pointing->dataObj->getDataSize(), 0);
    EXPECT_EQ(pointing->fStatus & TFileRecord::stOwnCopies, 0);
    auto copying = FromMemory(builder, 0x10);
    EXPECT_EQ(copying->dataObj, nullptr);
    EXPECT_EQ(copying->AttributeError, ntfsattr::Data);
    EXPECT_NE(copying->fStatus & TFileRecord::stOwnCopies, 0);
    // Without 0x08 and 0x10 nothing is parsed.
    EXPECT_FALSE(FromMemory(builder, 0x01)->isValid());
}

TEST(NtfsRecord, DamagedHeadersNamesAndLengthsStayInside)
{
    {
        // A resident header cut before its value fields, a non-resident one
        // cut before its sizes: neither is kept.
        RecordBuilder builder;
        builder.resident(0x30, u"", FileNameValue(u"ok", 1));
        const uint32_t at = builder.resident(0x40, u"", Bytes("0123456789abcdef0123"));
        // Offset 4 of an attribute is its length. At 0x10 bytes it ends just where a resident
        // header's value length would begin, so there is no value to take from it.
        PutLE32(&builder.raw()[at + 4], 0x10);
        PutLE32(&builder.raw()[at + 0x10], 0x18);
        const uint32_t nonResident = builder.nonResident(0x80, u"", 0, 0, {0x11, 1, 5, 0}, 4096, 10, 10);
        auto record = FromMemory(builder);
        EXPECT_EQ(record->fAttributes.size(), 1u);
        (void)nonResident;
    }
    {
        // Non-resident header of 0x20 bytes.
        RecordBuilder builder;
        builder.resident(0x30, u"", FileNameValue(u"ok", 1));
        const uint32_t at = builder.nonResident(0x80, u"", 0, 0, {0x11, 1, 5, 0}, 4096, 10, 10);
        // The data, allocated and initialized sizes start at offset 0x28 of a non-resident header,
        // so a header of 0x20 bytes has none of them. AttributeError then names the type that was
        // refused.
        PutLE32(&builder.raw()[at + 4], 0x20);
        auto record = FromMemory(builder);
        EXPECT_EQ(record->dataObj, nullptr);
        EXPECT_EQ(record->AttributeError, ntfsattr::Data);
    }
    {
        // Length 0 ends the walk; a length far past the record keeps the
        // attribute inside the used part and then ends the walk.
        RecordBuilder zero;
        zero.resident(0x30, u"", FileNameValue(u"ok", 1));
        const uint32_t at = zero.resident(0x80, u"", Bytes("data"));
        // The walk moves on by each attribute's length, so a length of 0 would keep it on the same
        // spot for ever. The attribute itself is not kept either: the one counted is the
        // $FILE_NAME.
        PutLE32(&zero.raw()[at + 4], 0);
        EXPECT_EQ(FromMemory(zero)->fAttributes.size(), 1u);
        RecordBuilder huge;
        huge.resident(0x30, u"", FileNameValue(u"ok", 1));
        const uint32_t big = huge.resident(0x80, u"", Bytes("data"));
        // A length this large can wrap a 32-bit position when added to it. The value still lies
        // inside the used part, so all 4 bytes of it are available.
        PutLE32(&huge.raw()[big + 4], 0xFFFF0000);
        auto record = FromMemory(huge);
        ASSERT_NE(record->dataObj, nullptr);
        EXPECT_EQ(record->dataObj->getDataSize(), 4);
        // A value that would run past the used part is refused.
        RecordBuilder past;
        const uint32_t value = past.resident(0x80, u"", Bytes("data"));
        PutLE32(&past.raw()[value + 0x10], 5000);
        EXPECT_EQ(FromMemory(past)->dataObj, nullptr);
    }
    {
        // A name offset past the attribute gives an empty name and a usable
        // attribute.
        RecordBuilder builder;
        const uint32_t at = builder.resident(0x80, u"name", Bytes("value"));
        // Offset 0x0A is where the name starts. The name length still says 4 units, so only a
        // check against the attribute's end keeps the name empty.
        PutLE16(&builder.raw()[at + 0x0A], 0x3F0);
        auto record = FromMemory(builder);
        ASSERT_NE(record->dataObj, nullptr);
        EXPECT_EQ(record->dataObj->name, "");
    }
    {
        // $VOLUME_INFORMATION shorter than its fields, $VOLUME_NAME longer
        // than 1,024 bytes.
        RecordBuilder builder;
        std::vector<uint8_t> information(10, 0);
        // The major version is byte 8 and present, but the flags at bytes 10 and 11 are missing.
        // The 3 shows that a short value is not read in part: the version comes out as 0.
        information[8] = 3;
        builder.resident(0x70, u"", information);
        auto record = FromMemory(builder);
        auto* info = dynamic_cast<TAttributeVOLUMEINFORMATION*>(
            FindAttribute(record.get(), ntfsattr::VolumeInformation, 0, 0, "", false, 0));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->majorVersion, 0);
        // A record of 4,096 bytes, because a label of 1,026 bytes does not fit into one of 1,024.
        // It is a single UTF-16 unit over the limit.
        RecordBuilder longLabel(4096);
        longLabel.resident(0x60, u"", std::vector<uint8_t>(1026, 'a'));
        EXPECT_EQ(FromMemory(longLabel)->AttributeError, ntfsattr::VolumeName);
    }
}

TEST(NtfsRecord, FixupRestoresSectorEndsAndLogsTornRecords)
{
    RecordBuilder builder;
    // A value that covers the first sector's end.
    builder.resident(0x80, u"", std::vector<uint8_t>(0x200, 0xAB));
    const std::vector<uint8_t> original = builder.build(false);
    {
        // build(true) gives the form on disk, with the update sequence number at the sector ends.
        // After the fixup the whole record has to equal the plain form, header included, and an
        // intact record must log nothing.
        std::vector<uint8_t> stored = builder.build(true);
        EXPECT_NE(stored, original);
        NtfsLogCapture log;
        TFileRecord::ApplyFixup(stored.data(), 1024, 17);
        EXPECT_EQ(stored, original);
        EXPECT_FALSE(log.contains("update sequence number"));
    }
    {
        // A torn record: the second sector was not rewritten.
        std::vector<uint8_t> stored = builder.build(true);
        // 0x3FE is the end of the second sector, which the log counts as sector 1. The saved bytes
        // are put back in spite of the mismatch, so the contents are usable and the warning is the
        // only trace of the tear.
        PutLE16(&stored[0x3FE], 0x0999);
        NtfsLogCapture log;
        TFileRecord::ApplyFixup(stored.data(), 1024, 17);
        EXPECT_EQ(stored, original);
        EXPECT_EQ(log.levelOf("MFTNo=17: sector 1 does not end with the update sequence number"), TLogLevel::Warning);
    }
    {
        // Array count 0, an array outside the record: nothing is put back.
        for (const auto& [offset, count] : {std::pair<uint16_t, uint16_t>{0x30, 0}, {0x3FE, 3}}) {
            std::vector<uint8_t> stored = builder.build(true);
            // Header offset 4 holds where the array starts and offset 6 its number of entries.
            // Three entries from 0x3FE would end at 0x404, past the 0x400 bytes of the record.
            PutLE16(&stored[0x04], offset);
            PutLE16(&stored[0x06], count);
            const std::vector<uint8_t> before = stored;
            TFileRecord::ApplyFixup(stored.data(), 1024, 17);
            EXPECT_EQ(stored, before) << offset << " " << count;
        }
    }
    {
        // Counts beyond the record use only its own sectors.
        RecordBuilder big(4096);
        big.resident(0x80, u"", std::vector<uint8_t>(0xE00, 0xCD));
        const std::vector<uint8_t> plain = big.build(false);
        std::vector<uint8_t> stored = big.build(true);
        // The array has one entry for the number itself and one for each sector, so 4,096 bytes
        // need 9. A count of 40 claims 39 sectors. It is set back to 9 afterwards so that the
        // comparison shows only what the fixup did.
        PutLE16(&stored[0x06], 40);
        TFileRecord::ApplyFixup(stored.data(), 4096, 1);
        PutLE16(&stored[0x06], 9);
        EXPECT_EQ(stored, plain);
    }
}

// Runs as a run list encodes them.
std::vector<uint8_t> RunBytes(uint32_t length, int64_t delta)
{
    // Both fields take as few bytes as they can. A step of 0 gets no offset bytes at all, which is
    // how a run list marks a sparse run, so a real run cannot be encoded with a step of 0.
    uint8_t lengthBytes = 1, offsetBytes = delta == 0 ? 0 : 1;
    while (lengthBytes < 4 && (length >> (8 * lengthBytes))) ++lengthBytes;
    // The offset is signed, and n bytes hold -2^(8n-1) to 2^(8n-1)-1. A step of 100 fits into one
    // byte, but 200 needs two (C8 00), since C8 alone would read back as -56.
    while (offsetBytes && offsetBytes < 8 &&
           (delta >= (int64_t{1} << (8 * offsetBytes - 1)) || delta < -(int64_t{1} << (8 * offsetBytes - 1))))
        ++offsetBytes;
    // The low half of the header byte is the number of length bytes, the high half that of offset
    // bytes. RunBytes(3, 100) gives 11 03 64, and RunBytes(4, 0) gives 01 04.
    std::vector<uint8_t> run = {static_cast<uint8_t>(lengthBytes | (offsetBytes << 4))};
    for (int i = 0; i < lengthBytes; ++i) run.push_back(static_cast<uint8_t>(length >> (8 * i)));
    for (int i = 0; i < offsetBytes; ++i) run.push_back(static_cast<uint8_t>(static_cast<uint64_t>(delta) >> (8 * i)));
    return run;
}

std::vector<uint8_t> Runs(std::initializer_list<std::vector<uint8_t>> runs)
{
    std::vector<uint8_t> list;
    for (const auto& r : runs) list.insert(list.end(), r.begin(), r.end());
    // A zero header byte ends a run list. Tests that want a list without an end pass their bytes
    // directly and not through here.
    list.push_back(0);
    return list;
}

TEST(NtfsRuns, DecodingAndLookup)
{
    // A sparse first run, real runs relative to 0, a negative step, a
    // length field of five bytes whose high byte does not count.
    RecordBuilder builder;
    const std::vector<uint8_t> fiveByteLength = {0x15, 0x02, 0x00, 0x00, 0x00, 0x07, 0x01};
    // The runs cover VCN 0-3 (sparse), 4-6 at LCN 100, 7-10 at 60 and 11-12 at 61. Each step
    // counts from the last real run: 0 + 100, 100 - 40, 60 + 1. The sparse run leaves that base
    // alone.
    builder.nonResident(0x80, u"", 0, 13, Runs({RunBytes(4, 0), RunBytes(3, 100), RunBytes(4, -40), fiveByteLength}), 14 * 4096,
                        14 * 4096, 14 * 4096);
    auto record = FromMemory(builder);
    TAttribute* data = record->dataObj;
    ASSERT_NE(data, nullptr);
    const std::vector<TRun>& runs = data->getRuns();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].lcn, -1);
    EXPECT_EQ(runs[1].lcn, 100);
    EXPECT_EQ(runs[2].lcn, 60);
    EXPECT_EQ(runs[3].lcn, 61);
    EXPECT_EQ(runs[3].length, 2u);

    int64_t lcn = 0, base = 0;
    uint32_t count = 0;
    int32_t pos = 0;
    // VCN 5 is the second cluster of the run at LCN 100, hence 101 with two clusters left, itself
    // included. pos and base are handed on from call to call, and the next lookup goes back to VCN
    // 2, so a lookup must not depend on moving forward.
    ASSERT_TRUE(FindRunForVCN(data, lcn, count, 5, pos, base));
    EXPECT_EQ(lcn, 101);
    EXPECT_EQ(count, 2u);
    ASSERT_TRUE(FindRunForVCN(data, lcn, count, 2, pos, base));
    EXPECT_EQ(lcn, -1);
    EXPECT_EQ(base, 0);
    ASSERT_TRUE(FindRunForVCN(data, lcn, count, 12, pos, base));  // the last VCN
    EXPECT_EQ(lcn, 62);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(FindRunForVCN(data, lcn, count, 14, pos, base));
    EXPECT_EQ(GetFirstAllocatedLCN(data), 100);

    // GetNextRun walks the same list from its bytes.
    std::vector<std::pair<int64_t, uint32_t>> walked;
    pos = 0;
    lcn = 0;
    int64_t lastReal = 0;
    while (GetNextRun(data, lcn, count, pos)) {
        walked.emplace_back(lcn, count);
        // GetNextRun adds each step to the LCN it is given, but reports a sparse run as -1. The
        // caller has to put the last real LCN back before the next call; otherwise the second run
        // would come out as 99 instead of 100.
        if (lcn == -1)
            lcn = lastReal;
        else
            lastReal = lcn;
    }
    EXPECT_EQ(walked, (std::vector<std::pair<int64_t, uint32_t>>{{-1, 4}, {100, 3}, {60, 4}, {61, 2}}));
}

TEST(NtfsRuns, DamagedRunListsEndCleanly)
{
    auto ntfs = LoadImage({"c4096", 512, 4096});
    ASSERT_TRUE(ntfs->mftLoaded);
    const int64_t clusters = ntfs->volume->ntfsparams->CountOfClusters;
    struct Case {
        const char* what;
        std::vector<uint8_t> runs;
        size_t decoded;
    };
    std::vector<uint8_t> endless;
    // 200 runs of one cluster, each one cluster further on, with no zero byte at the end. Only the
    // end of the attribute can stop the decoding.
    for (int i = 0; i < 200; ++i) endless.insert(endless.end(), {0x11, 0x01, 0x01});
    const Case cases[] = {
        {"negative LCN", Runs({RunBytes(1, 10), RunBytes(1, -20)}), 1},
        {"LCN past the volume", Runs({RunBytes(1, 10), RunBytes(4, clusters - 12)}), 1},
        {"no end byte before the attribute ends", endless, 200},
        {"run cut by the attribute's end", {0x11, 0x01, 0x05, 0x48, 0x01}, 1},
    };
    // Decoding keeps the runs before the damaged one. In the second case the last run starts at 10
    // + clusters - 12 = clusters - 2 and is 4 long, so it starts inside the volume but ends 2
    // clusters past it. In the last case 0x48 asks for 12 more bytes than its header, which the
    // attribute does not have.
    for (const Case& c : cases) {
        RecordBuilder builder(4096);
        builder.resident(0x30, u"", FileNameValue(u"damaged", 1));
        builder.nonResident(0x80, u"", 0, 1000, c.runs, 1001 * 4096, 1001 * 4096, 1001 * 4096);
        auto record = FromMemory(builder, 11, ntfs->volume.get());
        ASSERT_NE(record->dataObj, nullptr) << c.what;
        EXPECT_EQ(record->dataObj->getRuns().size(), c.decoded) << c.what;
        // Past what the runs cover the value reads as zeros, and not as read.
        std::vector<uint8_t> buffer(8 * 4096, 0x77);
        // Every run kept in these cases is one cluster long, so the number of runs is also the
        // first VCN without a cluster. The buffer starts as 0x77 to prove that the zeros were
        // written by the read.
        const int64_t from = static_cast<int64_t>(c.decoded) * 4096;
        EXPECT_EQ(ReadNonResidentBody(record->dataObj, buffer.data(), 8 * 4096, from, 8 * 4096, false, false), 0)
            << c.what;
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; })) << c.what;
    }
}

TEST(NtfsRuns, ClusterReadsStayInsideTheVolume)
{
    auto ntfs = LoadImage({"c4096", 512, 4096});
    TNTFSVolume& volume = *ntfs->volume;
    const int64_t clusters = volume.ntfsparams->CountOfClusters;
    std::vector<uint8_t> buffer(2 * 4096);
    NtfsLogCapture log;
    // The last cluster is still readable; one more from the same start is refused. The bound is
    // therefore LCN plus count, not the LCN alone.
    EXPECT_TRUE(volume.ReadClusters(1, buffer.data(), clusters - 1, 4096));
    EXPECT_FALSE(volume.ReadClusters(2, buffer.data(), clusters - 1, 8192));
    EXPECT_TRUE(log.contains("lcn+clustoread > CountOfClusters"));
    EXPECT_FALSE(volume.ReadClusters(1, buffer.data(), -1, 4096));
    // LCN plus count would overflow here, so the range check must not come out right only for sums
    // that fit into 64 bits.
    EXPECT_FALSE(volume.ReadClusters(1, buffer.data(), INT64_MAX, 4096));
    EXPECT_FALSE(volume.ReadClusters(2, buffer.data(), 0, 4096));
    EXPECT_TRUE(log.contains("Error: bufsize < bytestoread (4096<8192)"));
}

TEST(NtfsRecord, OversizedAttributeListIsRefused)
{
    auto ntfs = LoadImage({"c4096", 512, 4096});
    // The first size is one byte over 4 MiB and must be refused, the second is an ordinary one and
    // must be kept. The list's only run is sparse, so no cluster of the image needs to be patched
    // for it.
    for (const auto& [size, valid] : {std::pair<int64_t, bool>{4194304 + 1, false}, {4096, true}}) {
        RecordBuilder builder;
        builder.resident(0x30, u"", FileNameValue(u"listed", 1));
        builder.nonResident(0x20, u"", 0, 1024, Runs({RunBytes(1, 0)}), size + 4096, size, size);
        builder.resident(0x80, u"", Bytes("own data"));
        auto record = FromMemory(builder, 11, ntfs->volume.get());
        EXPECT_EQ(record->attrListAttr != nullptr, valid) << size;
        EXPECT_EQ(record->AttributeError == ntfsattr::AttributeList, !valid) << size;
        // The record's own data is found either way.
        EXPECT_EQ(ReadStream(*record, ""), "own data");
    }
}

// An $ATTRIBUTE_LIST value with entries (type, name, lowest VCN, record).
std::vector<uint8_t> ListValue(const std::vector<std::tuple<uint32_t, std::u16string, int64_t, int64_t>>& entries)
{
    std::vector<uint8_t> value;
    for (const auto& [type, name, vcn, mft] : entries) {
        // An entry is 0x1A bytes plus the name, rounded up to a multiple of 8: 26 bytes become 32
        // without a name, and a name of one unit still fits into 32. The walk over a list relies
        // on the stored length, so padding has to be included in it.
        std::vector<uint8_t> entry((0x1A + 2 * name.size() + 7) & ~size_t{7}, 0);
        PutLE32(&entry[0], type);
        PutLE16(&entry[4], static_cast<uint16_t>(entry.size()));
        entry[6] = static_cast<uint8_t>(name.size());
        entry[7] = 0x1A;
        PutLE64(&entry[8], static_cast<uint64_t>(vcn));
        // The reference carries sequence number 1 in its upper 16 bits, the same number the tests
        // use when an extension record points back to its base.
        PutLE64(&entry[0x10], (uint64_t{1} << 48) | static_cast<uint64_t>(mft));
        for (size_t i = 0; i < name.size(); ++i) PutLE16(&entry[0x1A + 2 * i], name[i]);
        value.insert(value.end(), entry.begin(), entry.end());
    }
    return value;
}

TEST(NtfsRecord, AttributeListsAcrossPatchedRecords)
{
    TempDir dir;
    const auto image = CopyNtfsImage(dir, "c4096");
    int64_t ofs17 = 0, ofs18 = 0, ofs19 = 0;
    {
        // The offsets come from the image before it is patched. The scope closes that volume
        // first, so the load after the patches starts from the changed bytes.
        auto ntfs = LoadImageFile(image);
        ASSERT_TRUE(ntfs->mftLoaded);
        ofs17 = RecordDiskOffset(*ntfs, 17);
        ofs18 = RecordDiskOffset(*ntfs, 18);
        ofs19 = RecordDiskOffset(*ntfs, 19);
    }
    // 17: a base record whose data lies in 18 (VCN 0-1) and 19 (VCN 2),
    // with an entry for itself and one whose name runs out of its entry.
    // Data clusters: 1000, 1001 and 2000 of the volume.
    RecordBuilder base;
    base.resident(0x30, u"", FileNameValue(u"spread.bin", 1));
    std::vector<uint8_t> list = ListValue({{0x30, u"", 0, 17}, {0x80, u"", 0, 18}, {0x80, u"", 2, 19}});
    std::vector<uint8_t> badName = ListValue({{0x80, u"x", 7, 18}});
    // A name of 100 units needs 200 bytes and the entry has 32. The entry must survive with an
    // empty name and not pull in bytes from beyond its end.
    badName[6] = 100;
    list.insert(list.end(), badName.begin(), badName.end());
    base.resident(0x20, u"", list);
    RecordBuilder first(1024, (uint64_t{1} << 48) | 17);
    // The first extent holds the sizes of the whole stream, all three clusters less 100 bytes,
    // though it maps only VCN 0-1. The later extent has zeros there, so a reader has to take the
    // sizes from this one.
    first.nonResident(0x80, u"", 0, 1, Runs({RunBytes(2, 1000)}), 3 * 4096, 3 * 4096 - 100, 3 * 4096 - 100);
    RecordBuilder second(1024, (uint64_t{1} << 48) | 17);
    second.nonResident(0x80, u"", 2, 2, Runs({RunBytes(1, 2000)}), 0, 0, 0);
    PatchBytes(image, ofs17, base.build());
    PatchBytes(image, ofs18, first.build());
    PatchBytes(image, ofs19, second.build());
    std::vector<uint8_t> content(3 * 4096);
    // i * 13 repeats every 256 bytes, so by itself it would make all clusters equal. Adding the
    // cluster number makes the three differ, and clusters read in the wrong order are noticed.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 13 + i / 4096);
    PatchBytes(image, 1000 * 4096, std::vector<uint8_t>(content.begin(), content.begin() + 8192));
    PatchBytes(image, 2000 * 4096, std::vector<uint8_t>(content.begin() + 8192, content.end()));

    auto ntfs = LoadImageFile(image);
    auto record = ntfs->record(17);
    ASSERT_TRUE(record->isValid());
    ASSERT_NE(record->attrListAttr, nullptr);
    ASSERT_EQ(record->attrListAttr->entries.size(), 3u);  // not the one for 17 itself
    EXPECT_EQ(record->attrListAttr->entries[2]->name, "");
    ASSERT_NE(record->dataObj, nullptr);
    EXPECT_EQ(record->dataObj->record->MFTNo, 18);
    TAttribute* late = FindAttribute(record.get(), ntfsattr::Data, 0, 2, "", false, 0);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->record->MFTNo, 19);
    // VCN 1 is inside the extent that starts at 0, so the lookup finds the extent that covers a
    // VCN, not just one that begins there.
    EXPECT_EQ(FindAttribute(record.get(), ntfsattr::Data, 0, 1, "", false, 0)->record->MFTNo, 18);
    const std::string data = ReadStream(*record, "");
    EXPECT_EQ(data, std::string(content.begin(), content.end() - 100));

    // The extension record read on its own finds its base and the extent
    // in the other extension record.
    auto extension = ntfs->record(18);
    ASSERT_TRUE(extension->baseRecordCont);
    EXPECT_EQ(extension->baseRecordCont->MFTNo, 17);
    std::vector<uint8_t> tail(4096);
    // Offset 8192 is VCN 2, which record 18 does not map itself. The read has to go from its
    // attribute to the base record, through the list there and on to record 19.
    EXPECT_EQ(ReadNonResidentBody(extension->fAttributes[0].get(), tail.data(), 4096, 8192, 4096 - 100, false, false),
              4096 - 100);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end() - 100, content.begin() + 8192));
}

TEST(NtfsRecord, ListsNamingEachOtherEnd)
{
    TempDir dir;
    const auto image = CopyNtfsImage(dir, "c4096");
    int64_t ofs17 = 0, ofs18 = 0;
    {
        auto ntfs = LoadImageFile(image);
        ofs17 = RecordDiskOffset(*ntfs, 17);
        ofs18 = RecordDiskOffset(*ntfs, 18);
    }
    // Two base records, each listing its data in the other.
    RecordBuilder a, b;
    a.resident(0x30, u"", FileNameValue(u"a", 1));
    // Neither record has a $DATA of its own, so a search that follows the lists goes from 17 to 18
    // and back without finding anything. The depth limit is what ends it; the record stays valid
    // and has no data.
    a.resident(0x20, u"", ListValue({{0x80, u"", 0, 18}}));
    b.resident(0x30, u"", FileNameValue(u"b", 1));
    b.resident(0x20, u"", ListValue({{0x80, u"", 0, 17}}));
    PatchBytes(image, ofs17, a.build());
    PatchBytes(image, ofs18, b.build());
    auto ntfs = LoadImageFile(image);
    NtfsLogCapture log;
    auto record = ntfs->record(17);
    EXPECT_TRUE(record->isValid());
    EXPECT_EQ(record->dataObj, nullptr);
    EXPECT_EQ(FindAttribute(record.get(), ntfsattr::Data, 0, 0, "", false, 0), nullptr);
    EXPECT_TRUE(log.contains("attribute lists nest deeper than 10 records"));
}

}  // namespace
}  // namespace vestrel::test

namespace vestrel::test {
namespace {

// Encodes runs (length, absolute LCN) as a run list.
std::vector<uint8_t> EncodeRuns(const std::vector<TRun>& runs)
{
    // Turns absolute LCNs back into steps: runs at 100 and 60 become +100 and -40. It is meant for
    // real runs only, since the -1 of a sparse run would be taken as a position.
    std::vector<uint8_t> list;
    int64_t previous = 0;
    for (const TRun& run : runs) {
        const auto bytes = RunBytes(run.length, run.lcn - previous);
        list.insert(list.end(), bytes.begin(), bytes.end());
        previous = run.lcn;
    }
    list.push_back(0);
    return list;
}

TEST(NtfsRecord, FragmentedMftWithItsOwnAttributeList)
{
    TempDir dir;
    const auto image = CopyNtfsImage(dir, "c4096");
    std::vector<TRun> runs;
    int64_t dataSize = 0, allocated = 0, mftOfs = 0, ofs15 = 0, records = 0;
    std::string volumeName;
    {
        auto ntfs = LoadImageFile(image);
        ASSERT_TRUE(ntfs->mftLoaded);
        runs = ntfs->volume->MFT->dataObj->getRuns();
        dataSize = ntfs->volume->MFT->dataObj->getDataSize();
        allocated = ntfs->volume->MFT->dataObj->getAllocatedSize();
        mftOfs = ntfs->volume->MFT->Ofs;
        ofs15 = RecordDiskOffset(*ntfs, 15);
        records = dataSize / 1024;
        volumeName = ntfs->volume->name;
    }
    // Four clusters of the first run stay in record 0's extent, and at least one more has to
    // remain, or the second extent would begin with an empty run.
    ASSERT_GE(runs.at(0).length, 5u);
    // Records 0-15 stay in a first extent of VCN 0-3; the rest of $MFT moves
    // to an extent that record 15 holds, named by a list in record 0.
    std::vector<TRun> first = {runs[0]}, rest(runs.begin(), runs.end());
    // Four clusters of 4,096 bytes hold 16 records of 1,024. A first run of 10 clusters at LCN 100
    // splits into 4 at 100 and 6 at 104, so no record changes its place on disk. Record 15 has to
    // stay in the first part, because it must be found before the second extent is known.
    first[0].length = 4;
    rest[0].lcn += 4;
    rest[0].length -= 4;
    const int64_t lastVcn = (allocated / 4096) - 1;
    RecordBuilder mft;
    mft.resident(0x10, u"", StandardInformation());
    mft.resident(0x20, u"", ListValue({{0x10, u"", 0, 0}, {0x30, u"", 0, 0}, {0x80, u"", 0, 0}, {0x80, u"", 4, 15}}));
    mft.resident(0x30, u"", FileNameValue(u"$MFT", 3));
    mft.nonResident(0x80, u"", 0, 3, EncodeRuns(first), allocated, dataSize, dataSize);
    // The base reference is record 0 with sequence number 1, so only the upper part of the value
    // is set. This makes record 15 an extension of $MFT.
    RecordBuilder extension(1024, uint64_t{1} << 48);
    extension.nonResident(0x80, u"", 4, lastVcn, EncodeRuns(rest), 0, 0, 0);
    PatchBytes(image, mftOfs, mft.build());
    PatchBytes(image, ofs15, extension.build());

    auto ntfs = LoadImageFile(image);
    ASSERT_TRUE(ntfs->mftLoaded);
    ASSERT_TRUE(ntfs->volume->MFT->attrListAttr);
    // Four entries are written, but the three that name record 0 itself are not kept, which leaves
    // the one for record 15.
    EXPECT_EQ(ntfs->volume->MFT->attrListAttr->entries.size(), 1u);
    EXPECT_EQ(ntfs->volume->name, volumeName);  // $Volume, record 3, from the first extent
    // Records past the first extent are read through the extension record.
    auto original = LoadImage({"c4096", 512, 4096});
    // Record 24 and the last one both lie past the first 16. The untouched fixture is the
    // reference, and equal offsets prove that the split table leads to the same places on disk.
    for (int64_t n : {int64_t{24}, records - 1}) {
        auto moved = ntfs->record(n);
        auto reference = original->record(n);
        EXPECT_EQ(moved->isValid(), reference->isValid()) << n;
        EXPECT_EQ(moved->getFileName(), reference->getFileName()) << n;
        EXPECT_EQ(moved->Ofs, reference->Ofs) << n;
    }
    // Fixed names as well as the comparison: two loads that failed in the same way would agree
    // with each other, but not give "$Quota".
    EXPECT_EQ(ntfs->record(24)->getFileName(), "$Quota");
    EXPECT_EQ(ntfs->record(5)->getFileName(), ".");
}

}  // namespace
}  // namespace vestrel::test
