// SPDX-License-Identifier: GPL-3.0-or-later
// RAID sets written by tests/fixtures/raid_sets.sh: their layouts, member
// image disks and an assembled TRAIDDisk over them, and a member that fails
// chosen blocks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/texts.h"
#include "disks/imagedisk.h"
#include "disks/raiddisk.h"
#include "support/testsupport.h"

namespace vestrel::test {

struct RaidFixtureSet {
    std::string name;
    std::map<std::string, std::string> values;  // the .set file's key=value lines
    std::string fixture = "raid_sets";          // the fixture script that wrote it
    int32_t members() const { return std::stoi(values.at("members")); }
    int64_t blocks() const { return std::stoll(values.at("blocks")); }
    std::filesystem::path memberPath(int32_t slot) const
    {
        return FixturePath(fixture, name + "_" + std::to_string(slot) + ".img");
    }

    // The layout of the .set file.
    std::unique_ptr<TRAIDParameters> parameters() const
    {
        TRAIDType type = rtRAID0;
        TParityRotation rotation = prNone;
        EXPECT_TRUE(RAIDTypeFromName(values.at("type"), type));
        EXPECT_TRUE(ParityRotationFromName(values.at("rotation"), rotation));
        auto params = std::make_unique<TRAIDParameters>(type, static_cast<uint8_t>(members()), 0,
                                                        std::stoi(values.at("stripe")), rotation);
        std::string first = values.at("first");
        for (int32_t slot = 0; slot < members(); ++slot) params->setFirstSector(slot, std::stoll(ExtractToken(first, ' ')));
        params->setDiskOrderText(values.at("order"));
        return params;
    }
};

inline RaidFixtureSet LoadRaidSet(const std::string& name, const std::string& fixture = "raid_sets")
{
    RaidFixtureSet set{name, {}, fixture};
    std::string text = ReadWholeFile(FixturePath(fixture, name + ".set"));
    while (!text.empty()) {
        std::string line = ExtractToken(text, '\n');
        const auto equals = line.find('=');
        if (equals != std::string::npos) set.values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return set;
}

// Every set the fixture wrote whose name starts with prefix.
inline std::vector<std::string> RaidSetNames(const std::string& prefix, const std::string& fixture = "raid_sets")
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(FixturePath(fixture, "")))
        if (entry.path().extension() == ".set" && entry.path().stem().string().rfind(prefix, 0) == 0)
            names.push_back(entry.path().stem().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A set's member images and the RAID disk over them; a slot in missing
// stays empty.
struct AssembledRaidSet {
    explicit AssembledRaidSet(const RaidFixtureSet& set, const std::set<int32_t>& missing = {})
        : raid(std::make_unique<TRAIDDisk>("test"))
    {
        for (int32_t slot = 0; slot < set.members(); ++slot) {
            members.push_back(std::make_unique<TImageDisk>(set.memberPath(slot).string()));
            if (!missing.count(slot)) raid->setMemberDisk(static_cast<uint8_t>(slot), members.back().get());
        }
        raid->setRAIDParameters(*set.parameters());
    }
    std::vector<std::unique_ptr<TDisk>> members;
    std::unique_ptr<TRAIDDisk> raid;
};

// An image member whose blocks in failing cannot be read.
class TFailingImageDisk : public TImageDisk {
public:
    using TImageDisk::TImageDisk;
    std::set<int64_t> failing;

    bool readBlocksScattered(std::span<const TBlockTarget> targets, int64_t firstBlock) override
    {
        int64_t end = firstBlock;
        for (const TBlockTarget& part : targets) end += part.count;
        if (failing.lower_bound(firstBlock) != failing.lower_bound(end)) return false;
        return TImageDisk::readBlocksScattered(targets, firstBlock);
    }

protected:
    bool readBlocksImpl(uint32_t count, void* buffer, int64_t firstBlock) override
    {
        for (int64_t b = firstBlock; b < firstBlock + count; ++b)
            if (failing.count(b)) return false;
        return TImageDisk::readBlocksImpl(count, buffer, firstBlock);
    }
};

// A set's layout over members that fail chosen blocks.
struct FailingRaidSet {
    explicit FailingRaidSet(const RaidFixtureSet& set)
    {
        for (int32_t slot = 0; slot < set.members(); ++slot) {
            members.push_back(std::make_unique<TFailingImageDisk>(set.memberPath(slot).string()));
            raid.setMemberDisk(static_cast<uint8_t>(slot), members.back().get());
        }
        raid.setRAIDParameters(*set.parameters());
    }
    std::vector<std::unique_ptr<TFailingImageDisk>> members;
    TRAIDDisk raid{"test"};
};

// All of a disk, read in requests of at most 2048 blocks.
inline std::string ReadWholeDisk(TDisk& disk, bool& ok)
{
    ok = disk.open(false);
    const int64_t blocks = disk.getBlockCount();
    const uint32_t blockSize = disk.getBlockSize();
    std::string data(static_cast<size_t>(blocks) * blockSize, '\0');
    for (int64_t b = 0; b < blocks; b += 2048) {
        const auto count = static_cast<uint32_t>(std::min<int64_t>(2048, blocks - b));
        ok = disk.readBlocks(count, data.data() + b * blockSize, b) && ok;
    }
    disk.close();
    return data;
}

}  // namespace vestrel::test
