// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/devicechange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "support/loopdevice.h"
#include "support/testsupport.h"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::WriteWholeFile;

// A broadcast as the kernel sends it: "action@devpath", then KEY=value
// fields, each ended by a NUL.
std::string Datagram(const std::string& action, const std::string& devPath, const std::string& subsystem,
                     const std::vector<std::string>& more = {})
{
    // The terminator is appended as a single char, because a NUL inside a string literal would end
    // the literal when it is converted to a string. The header repeats the action and path of the
    // fields below, and the parser rejects a message where they differ.
    std::string d = action + "@" + devPath;
    d += '\0';
    for (const std::string& field :
         std::vector<std::string>{"ACTION=" + action, "DEVPATH=" + devPath, "SUBSYSTEM=" + subsystem})
        d += field + '\0';
    // Extra fields come last and in the order given, which lets a test cut a message at a chosen
    // field.
    for (const auto& field : more) d += field + '\0';
    return d;
}

// The message both parser and event tests start from. SEQNUM must stay the last field, since the
// truncation test cuts inside it.
const std::string kPartitionAdd = Datagram("add", "/devices/virtual/block/loop0/loop0p1", "block",
                                           {"MAJOR=259", "MINOR=3", "DEVNAME=loop0p1", "DEVTYPE=partition",
                                            "DISKSEQ=21", "PARTN=1", "SEQNUM=901"});

TEST(Uevent, ParsesKernelBroadcastsAndRejectsBrokenOnes)
{
    // One object serves all the calls, so each successful parse must also clear what an earlier
    // message left behind.
    TUevent event;
    ASSERT_TRUE(ParseUevent(kPartitionAdd.data(), kPartitionAdd.size(), event));
    EXPECT_EQ(event.action, "add");
    EXPECT_EQ(event.devPath, "/devices/virtual/block/loop0/loop0p1");
    EXPECT_EQ(event.subsystem, "block");
    EXPECT_EQ(event.devType, "partition");
    EXPECT_EQ(event.devName, "loop0p1");
    EXPECT_EQ(event.device, (TDeviceNumber{259, 3}));
    EXPECT_EQ(event.partitionNumber, 1);
    EXPECT_EQ(event.seqNum, 901u);
    EXPECT_FALSE(event.mediaChange);

    const std::string media = Datagram("change", "/devices/virtual/block/loop0", "block",
                                       {"DISK_MEDIA_CHANGE=1", "DEVNAME=loop0", "DEVTYPE=disk"});
    ASSERT_TRUE(ParseUevent(media.data(), media.size(), event));
    EXPECT_TRUE(event.mediaChange);
    EXPECT_EQ(event.devType, "disk");

    // Cut inside its last field: the field is dropped, the rest stands.
    const size_t cut = kPartitionAdd.rfind("SEQNUM") + 4;
    ASSERT_TRUE(ParseUevent(kPartitionAdd.data(), cut, event));
    EXPECT_EQ(event.seqNum, 0u);
    EXPECT_EQ(event.partitionNumber, 1);

    // The terminators are added through std::string(1, '\0'), since adding a char to a bare
    // literal would move a pointer and not append.
    const std::string noSubsystem = "add@/devices/x" + std::string(1, '\0') + "ACTION=add" + '\0' +
                                    "DEVPATH=/devices/x" + '\0';
    const std::string mismatch = "add@/devices/x" + std::string(1, '\0') + "ACTION=remove" + '\0' +
                                 "DEVPATH=/devices/x" + '\0' + "SUBSYSTEM=block" + '\0';
    // The literal is split before ACTION because the letters A and C are hex digits and would
    // otherwise be taken into the escape. The first part, "libudev", has no @, so it is no kernel
    // header.
    const std::string udev = "libudev" + std::string(1, '\0') + "\xfe\xed\xca\xfe" + "ACTION=add" + '\0';
    // The cut at SUBSYSTEM leaves "SUBSYSTEM=bl", ten characters up to the equals sign and two of
    // the value. Such an unfinished field is dropped, and without a subsystem the whole message is
    // rejected.
    const std::pair<const char*, std::string> rejected[] = {
        {"empty", ""},
        {"header without terminator", "add@/devices/virtual/block/loop0"},
        {"header without @", std::string("add") + '\0' + "ACTION=add" + '\0'},
        {"cut before SUBSYSTEM ends", kPartitionAdd.substr(0, kPartitionAdd.find("SUBSYSTEM") + 12)},
        {"no SUBSYSTEM", noSubsystem},
        {"ACTION differs from the header", mismatch},
        {"the udev daemon's own format", udev},
    };
    for (const auto& [what, data] : rejected) EXPECT_FALSE(ParseUevent(data.data(), data.size(), event)) << what;
}

// Counts the events raised, with a sysfs tree of its own for the medium
// checks of "change" broadcasts.
class DeviceEvents : public ::testing::Test {
protected:
    void SetUp() override
    {
        paths_.sysBlock = dir_ / "block";
        // loop0 begins with size 0, that is without a medium, so the first "change" for it leaves
        // things as they were. zram0 has a size, so what keeps it silent is its name alone.
        setSize("loop0", 0);
        setSize("zram0", 8);
        // Built only after paths_ points at the fake tree, because the medium checks read the
        // sizes from there.
        change_.emplace(paths_);
        change_->OnArrival = [this](TDeviceChange& sender) { record("arrival", sender); };
        change_->OnRemove = [this](TDeviceChange& sender) { record("removal", sender); };
        change_->OnNodeChange = [this](TDeviceChange& sender) { record("node", sender); };
    }

    void setSize(const std::string& disk, int64_t sectors)
    {
        fs::create_directories(paths_.sysBlock / disk);
        WriteWholeFile(paths_.sysBlock / disk / "size", std::to_string(sectors) + "\n");
    }

    // Notes the kind and the last part of the device path, so .../block/loop0/loop0p1 gives
    // "arrival loop0p1". It reads lastEvent(), which must therefore be set before a handler is
    // called.
    void record(const std::string& kind, TDeviceChange& sender)
    {
        events_.push_back(kind + " " + sender.lastEvent().devPath.substr(sender.lastEvent().devPath.rfind('/') + 1));
    }

    // Hands one message straight to handleMessage, without any kernel socket, and returns only the
    // events that this message raised.
    std::vector<std::string> feed(const std::string& datagram)
    {
        events_.clear();
        change_->handleMessage(datagram.data(), datagram.size());
        return events_;
    }

    TempDir dir_;
    TSystemPaths paths_;
    std::optional<TDeviceChange> change_;
    std::vector<std::string> events_;
};

TEST_F(DeviceEvents, BlockBroadcastsOfListedDisksBecomeEvents)
{
    using V = std::vector<std::string>;
    const std::string loopDisk = "/devices/virtual/block/loop0";
    const std::string change = Datagram("change", loopDisk, "block", {"DEVNAME=loop0", "DEVTYPE=disk"});

    EXPECT_EQ(feed(kPartitionAdd), V{"arrival loop0p1"});
    EXPECT_EQ(feed(Datagram("remove", loopDisk + "/loop0p1", "block", {"DEVTYPE=partition"})), V{"removal loop0p1"});
    // The same rule holds for a disk deep below a PCI path: the name that counts is the last part
    // of the path.
    EXPECT_EQ(feed(Datagram("add", "/devices/pci0000:00/0000:00:04.0/virtio2/block/vdb", "block",
                            {"DEVNAME=vdb", "DEVTYPE=disk"})),
              V{"arrival vdb"});
    // Devices that are not listed, and other subsystems, raise nothing.
    EXPECT_EQ(feed(Datagram("add", "/devices/virtual/block/zram0", "block", {"DEVTYPE=disk"})), V{});
    EXPECT_EQ(feed(Datagram("add", "/devices/virtual/block/dm-0", "block", {"DEVTYPE=disk"})), V{});
    EXPECT_EQ(feed(Datagram("add", "/devices/pci0000:00/usb1/1-1", "usb", {"DEVTYPE=usb_device"})), V{});

    // A "change" that gives a disk its medium, or takes it, is an arrival or
    // a removal; one that leaves it as it was is a node change.
    EXPECT_EQ(feed(change), V{"node loop0"});
    // The size file has to change before the message is fed, since the broadcast itself does not
    // carry the size.
    setSize("loop0", 8192);
    EXPECT_EQ(feed(change), V{"arrival loop0"});
    // The same message with the same size is now only a node change, because the medium seen last
    // time is remembered per disk.
    EXPECT_EQ(feed(change), V{"node loop0"});
    setSize("loop0", 0);
    EXPECT_EQ(feed(change), V{"removal loop0"});
}

// An exception from a handler must not leave handleMessage, and the next message must still reach
// its own handler; OnRemove is the one set in SetUp.
TEST_F(DeviceEvents, AThrowingHandlerStopsNothing)
{
    change_->OnArrival = [](TDeviceChange&) { throw std::runtime_error("handler failed"); };
    EXPECT_NO_THROW(feed(kPartitionAdd));
    EXPECT_EQ(feed(Datagram("remove", "/devices/virtual/block/loop0/loop0p1", "block", {"DEVTYPE=partition"})),
              std::vector<std::string>{"removal loop0p1"});
}

TEST(DeviceChangeLive, AttachingAndDetachingALoopDiskRaisesArrivalAndRemoval)
{
    TDeviceChange change;
    // Where the kernel's broadcasts cannot be received, the test is skipped and not failed.
    if (!change.listening()) GTEST_SKIP() << "the kernel sends no device broadcasts here";
    ASSERT_GE(change.descriptor(), 0);

    TempDir dir;
    const fs::path image = dir / "events.img";
    test::CreateImage(image, 8 * 1024 * 1024);
    // The table is in the image before it is attached, with one partition at 1 MiB of 2 MiB.
    auto partitioned = test::RunToolWithInput({"sfdisk", "--quiet", image.string()}, "label: dos\n2048,4096,c\n");
    ASSERT_EQ(partitioned.exitCode, 0) << partitioned.output;

    std::string loopName;
    std::vector<std::string> arrivals;
    std::vector<std::string> removals;
    // Other devices on the machine may raise events too, so only this disk and its partitions
    // count. Matching a whole path component keeps loop1 from matching loop10, and the empty name
    // matches nothing.
    auto ours = [&](const TDeviceChange& sender) {
        const std::string& path = sender.lastEvent().devPath;
        const std::string component = "/" + loopName;
        return !loopName.empty() && (path.ends_with(component) || path.find(component + "/") != std::string::npos);
    };
    change.OnArrival = [&](TDeviceChange& sender) {
        if (ours(sender)) arrivals.push_back(sender.lastEvent().devPath);
    };
    change.OnRemove = [&](TDeviceChange& sender) {
        if (ours(sender)) removals.push_back(sender.lastEvent().devPath);
    };
    // The handlers fill seen while waitAndProcess runs, so the loop ends at the first matching
    // event or after five seconds in all.
    auto waitFor = [&](const std::vector<std::string>& seen) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (seen.empty() && std::chrono::steady_clock::now() < deadline) change.waitAndProcess(200);
        return !seen.empty();
    };

    test::TLoopDevice loop(image);
    if (loop.device().empty()) GTEST_SKIP() << "loop devices unavailable: " << loop.error();
    // The name is known only after attaching. Events for it are still recognised, because the test
    // starts processing broadcasts only after this line.
    loopName = loop.name();
    if (!waitFor(arrivals)) GTEST_SKIP() << "no broadcast arrived for " << loop.device() << ": none are sent here";
    // The number may have been another test's a moment before, whose removal
    // still waits: what waits now came before the detach, and only what comes
    // after it counts.
    change.processPending();
    removals.clear();
    loop.detach();
    ASSERT_TRUE(waitFor(removals)) << "the arrival came but the removal of " << loopName << " did not";
}

}  // namespace
}  // namespace vestrel
