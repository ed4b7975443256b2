// SPDX-License-Identifier: GPL-3.0-or-later
// Everything a FAT volume on the input lists, saved by the engine's save
// into a folder that is alone in its parent. Whatever the names on the
// disk, the parent holds that folder only afterwards, and below it lie only
// folders and regular files: a save never escapes its folder, never makes a
// link, a device or a name that is no single component.
// Parser sources: engine/save.cpp filesystems/fatitem.cpp
// Max length: 1048576
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "engine/params.h"
#include "engine/recoveryutils.h"
#include "filesystems/fat.h"
#include "fuzz/support/fuzzsupport.h"

using namespace vestrel;
namespace fs = std::filesystem;

namespace {

[[noreturn]] void Violated(const char* what, const fs::path& path)
{
    std::fprintf(stderr, "fatsave: %s: %s\n", what, path.c_str());
    std::abort();
}

void CheckSavedTree(const fs::path& parent, const fs::path& saveFolder)
{
    for (const auto& entry : fs::directory_iterator(parent))
        if (entry.path() != saveFolder) Violated("written beside the save folder", entry.path());
    for (auto it = fs::recursive_directory_iterator(saveFolder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) Violated("cannot stat", it->path());
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) Violated("neither folder nor regular file", it->path());
        const std::string name = it->path().filename().string();
        if (name.empty() || name == "." || name == "..") Violated("not a single component", it->path());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::InitServices();
    fuzz::TFuzzDiskChain disk(data, size);
    TScanParams scanParams(0);
    TFATVolume volume(disk.cached.get(), &scanParams);
    if (!volume.mount(true, true, false) || !volume.rootItem) return 0;
    // Deleted items are listed too: their names are the least trustworthy.
    fuzz::WalkTree(volume.rootItem, 2000, false);

    fuzz::TScratchDir scratch;
    const fs::path saveFolder = scratch.path() / "save";
    fs::create_directory(saveFolder);
    std::vector<uint8_t> buffer(64 * 1024);
    TSaveParams params(buffer.data(), static_cast<int32_t>(buffer.size()), opt::autoRename);
    params.destinationFolder = saveFolder.string();
    volume.rootItem->saveItem(params, "");
    CheckSavedTree(scratch.path(), saveFolder);
    return 0;
}
