// SPDX-License-Identifier: GPL-3.0-or-later
// Files, folders and file names for everything the program reads or writes
// outside a raw disk. Paths are UTF-8 text, which is what Linux takes
// natively. Handles are POSIX file descriptors, -1 when invalid.
//
// What the Windows-shaped parts of this interface mean here:
// - Sharing bits of the open-mode word have no effect: Linux has no
//   mandatory share modes, so other openers are never locked out.
// - Attributes: folder (0x10) for directories, read-only (0x01) when the
//   owner has no write permission, hidden (0x02) for names that begin with
//   "." (except "." and ".."), system (0x04) for devices, pipes and sockets,
//   reparse point (0x400) for symbolic links (which are never followed when
//   listing, so a symbolic link to a folder is not a folder). Entries are
//   examined without following symbolic links.
// - Creation times cannot be set and are ignored; the Windows folder does not
//   exist (empty text); the drive list is the list of mounted file systems.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/streams.h"

namespace vestrel {

using THandle = int;
constexpr THandle INVALID_HANDLE_UNC = -1;

// The open-mode word: bits 0-1 access, bits 4-7 sharing, a non-zero high
// byte creates (or truncates) the file.
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;
constexpr uint16_t fmCreate = 0xFF00;

// Windows file attribute bits as the find record and the setters use them.
constexpr uint32_t faReadOnly = 0x01;
constexpr uint32_t faHidden = 0x02;
constexpr uint32_t faSysFile = 0x04;
constexpr uint32_t faVolumeId = 0x08;
constexpr uint32_t faDirectory = 0x10;
constexpr uint32_t faArchive = 0x20;
constexpr uint32_t faSymLink = 0x400;
constexpr uint32_t faAnyFile = 0x7F;

// The error code FindFirstUNC / FindNextUNC give when no (further) entry matches.
constexpr int FIND_NO_MORE_FILES_UNC = ENOENT;

// A stream over an open descriptor; the descriptor is not closed here.
class THandleStreamUNC : public TStream {
public:
    explicit THandleStreamUNC(THandle handle) : handle_(handle) {}

    // One read() (repeated only when interrupted); EReadError with the
    // system's reason when it fails.
    int32_t Read(void* buffer, int32_t count) override;
    // One write() (repeated only when interrupted); 0 when it fails.
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Seek(int64_t offset, TSeekOrigin origin) override;
    // Cuts or extends the file and leaves the position at the new size.
    void SetSize(int64_t newSize) override;
    // Whatever stands behind the current position is cut off.
    void ResetEndOfFile();

    THandle Handle() const noexcept { return handle_; }

protected:
    std::string LastWriteErrorText() const override;

    THandle handle_;

private:
    int lastWriteErrno_ = 0;
};

class TFileStreamUNC : public THandleStreamUNC {
public:
    // EFCreateError "Unable to create file "<name>"" for mode fmCreate,
    // otherwise EFOpenError "Unable to open file "<name>"".
    TFileStreamUNC(const std::string& fileName, uint16_t mode);
    ~TFileStreamUNC() override;

    const std::string& FileName() const noexcept { return fileName_; }

private:
    std::string fileName_;
};

// The find-file record. FindHandle is null when no search is open.
struct TSearchRecUNC {
    uint32_t Time = 0;  // DOS date (high word) and time (low word), local time
    int64_t Size = 0;
    uint32_t Attr = 0;
    std::string Name;  // the entry's name, not its path
    uint32_t ExcludeAttr = 0;
    DIR* FindHandle = nullptr;
    struct stat FindData {};  // the current entry, not following symbolic links
    std::string SearchFolder;   // the folder being listed, ending in "/"
    std::string SearchPattern;  // the name pattern ("*" and "?", "*.*" = "*")

    TSearchRecUNC() = default;
    ~TSearchRecUNC();
    TSearchRecUNC(const TSearchRecUNC&) = delete;
    TSearchRecUNC& operator=(const TSearchRecUNC&) = delete;
};

// Every file and folder made here belongs to the user pkexec started the
// program for, when made in a folder of theirs (core/startinguser.h).
//
// Nothing is made or written through a link a user could plant: the folder
// that holds the last name is opened first, and the last name is made,
// opened for writing, renamed or removed relative to it without following a
// link (O_NOFOLLOW). A new file is made with O_EXCL; a file that exists is
// never truncated through its name: a new file is made beside it and renamed
// over it, so that a link or a hard link at the name is replaced itself and
// what it leads to is never written. Below a folder held by a TFolderAnchor,
// every folder of the path is opened the same way from the anchor's
// descriptor, so that a folder swapped for a link leads nowhere.
bool FileExistsUNC(const std::string& path);
bool DirectoryExistsUNC(const std::string& path);
// Last-write time of the first match (the name may hold * and ?), 0 when none
// matches or the time lies before 1970.
uint32_t FileAgeUNC(const std::string& path);
bool FileOrDirExistsUNC(const std::string& path);
int64_t FileSizeUNC(const std::string& path);
// The size of the regular file behind an open handle, 0 for anything else:
// opened through a symbolic link, the size of the file it names, where
// FileSizeUNC gives the link's own entry.
int64_t FileSizeOfHandleUNC(THandle handle);
// Removes the name itself (a link, never what it leads to).
bool DeleteFileUNC(const std::string& path);
// Never replaces an existing entry at the new name.
bool RenameFileUNC(const std::string& oldPath, const std::string& newPath);
bool CreateDirUNC(const std::string& path);
bool RemoveDirUNC(const std::string& path);
// Deletes a folder with its contents; symbolic links inside are removed, not followed.
bool DeleteDirTreeUNC(const std::string& path);
// Creates a folder and every missing parent; EInOutError for an empty path.
bool ForceDirectoriesUNC(const std::string& path);

// Opened for writing, the last name is not followed, and a file that has
// further names (a hard link) is refused with EMLINK; opened for reading,
// links are followed as the user gave them.
THandle FileOpenUNC(const std::string& path, uint16_t mode);
THandle FileCreateUNC(const std::string& path);
// A new empty file for reading and writing with permissions 0666 less the
// umask, put in place of whatever file or link held the name (a folder,
// device or pipe there is never replaced: EISDIR or EEXIST); the rights
// argument is accepted and not used.
THandle FileCreateShareUNC(const std::string& path, uint16_t mode, uint32_t rights);
// Created only when nothing of that name exists (errno EEXIST otherwise),
// for reading and writing, with permissions 0666 less the umask.
THandle FileCreateNewUNC(const std::string& path);
// Made as FileCreateShareUNC makes it, written through to the device,
// bypassing the page cache where the file system allows it (callers then
// write aligned buffers).
THandle FileCreateUnbufferedUNC(const std::string& path);
// The bytes written to a new file beside path and renamed over it: a file
// already there is replaced whole or stays as it was. 0, or the errno.
int ReplaceFileWhole(const std::string& path, std::string_view bytes);
void FileCloseUNC(THandle handle);

// A path that names the object open as handle: checks that take a path see
// what was opened, not what the name leads to now.
std::string DescriptorPathUNC(THandle handle);

// A file being made at a path, kept apart until it is put in place: it is
// made new in the folder of the path (O_EXCL, under a name of its own), the
// caller checks it through its descriptor, and Commit renames it over the
// name (a file or link there is replaced, as FileCreateShareUNC does). One
// never committed is removed again.
class TNewFileUNC {
public:
    // extraFlags are open flags such as O_DIRECT (dropped where the file
    // system has no direct I/O) or O_DSYNC. Invalid, with errno, when the
    // folder cannot be opened or the file not made.
    explicit TNewFileUNC(const std::string& path, int extraFlags = 0);
    ~TNewFileUNC();
    TNewFileUNC(const TNewFileUNC&) = delete;
    TNewFileUNC& operator=(const TNewFileUNC&) = delete;

    bool valid() const noexcept { return fd_ >= 0; }
    THandle Handle() const noexcept { return fd_; }
    std::string DescriptorPath() const { return DescriptorPathUNC(fd_); }
    // 0, or the errno; the file stays open either way.
    int Commit();
    // The descriptor, now the caller's to close; a file not committed is
    // removed first and -1 is given.
    THandle Release();

private:
    void Discard();

    std::string path_;
    std::string name_;
    std::string temporaryName_;
    int folderFd_ = -1;
    int fd_ = -1;
    bool committed_ = false;
};

// The folder at path, opened once (links in the path are followed here,
// once, as the user gave it; inside another anchor it is opened from that
// one's descriptor, following none). While the anchor lives, every primitive above
// given a path below this folder's text works from this descriptor, never
// following a link in any name below it; the anchor's own descriptor is
// what checks of the folder look at (DescriptorPath).
class TFolderAnchor {
public:
    explicit TFolderAnchor(const std::string& path);
    ~TFolderAnchor();
    TFolderAnchor(const TFolderAnchor&) = delete;
    TFolderAnchor& operator=(const TFolderAnchor&) = delete;

    bool valid() const noexcept { return fd_ >= 0; }
    THandle Handle() const noexcept { return fd_; }
    // The folder's text, ending in "/".
    const std::string& Folder() const noexcept { return folder_; }
    std::string DescriptorPath() const { return DescriptorPathUNC(fd_); }

private:
    std::string folder_;
    int fd_ = -1;
};
// 0 or the errno; only the read-only bit can be expressed here.
int FileSetAttrUNC(const std::string& path, uint32_t attributes);

int FindFirstUNC(const std::string& pattern, uint32_t attributeMask, TSearchRecUNC& record);
int FindNextUNC(TSearchRecUNC& record);
void FindCloseUNC(TSearchRecUNC& record);

// Size and space free to the caller of the mounted file system holding the
// path; both 0 when that cannot be asked.
void GetDiskFreeSpaceUNC(const std::string& path, int64_t& totalBytes, int64_t& freeBytes);
// No Windows folder exists here: always empty.
std::string GetWindowsDirUNC();
// Mount points of the mounted file systems that live on a device, each
// ending in "/", in mount order.
std::vector<std::string> GetLogicalDriveList();

// Give a saved file the dates and permissions that its entry on the scanned
// volume had. A time of 0 means "none" and leaves that time of the file alone.
bool SetFileDateWIN(const std::string& path, int64_t lastWrite, int64_t lastAccess, int64_t creation);
bool SetFileDateUnix(const std::string& path, uint32_t lastWrite, uint32_t creation, uint32_t lastAccess);
bool SetFileAttrWIN(const std::string& path, uint32_t attributes);
// Sets the permission bits (0777 of the mode); setuid, setgid and sticky are
// never set on a recovered file.
bool SetFileACLUnix(const std::string& path, uint32_t mode);

// A file just written and still open: while the scope lives on this thread,
// the date, attribute and permission setters above, given its path, work on
// its handle (mode is the file's current mode), so that the file is neither
// looked up nor opened again for them.
// Dates and permissions asked for a saved file whose data is still being
// written by another thread: while a TOpenFileScope made with them lives,
// the setters above record what they are given for its path, and
// ApplyPendingFileSettings sets it once the data is in (a write after the
// dates would move them again).
struct TPendingFileSettings {
    bool hasTimes = false;
    struct timespec times[2] = {};
    // -1 when not asked for.
    int32_t readOnly = -1;
    int32_t permissions = -1;
};

// Sets what was recorded on the open file whose mode is currentMode, the
// permissions before the read-only flag; false when the dates could not be
// set (the rest is still tried).
bool ApplyPendingFileSettings(THandle handle, const TPendingFileSettings& pending, uint32_t currentMode);

class TOpenFileScope {
public:
    TOpenFileScope(const std::string& path, THandle handle, uint32_t mode);
    TOpenFileScope(const std::string& path, TPendingFileSettings& pending);
    ~TOpenFileScope();
    TOpenFileScope(const TOpenFileScope&) = delete;
    TOpenFileScope& operator=(const TOpenFileScope&) = delete;
};

// One safe path component: "/", ":", "?", "\", "*", "<", ">", "|", the
// double quote and NUL become "_"; "", "." and ".." are replaced; names over
// 255 bytes are cut on a UTF-8 character boundary, keeping a short extension.
std::string MakeValidFileName(std::string_view text);
// Replaces the path by the first free numbered variant in the same folder
// (name0.ext, name1.ext, ...); false when none is free.
bool MakeUniqueFileName(std::string& path);
std::string StripFileExt(const std::string& path);
std::string QuoteFileName(const std::string& text);
// Code page 850 bytes to Windows-1252; characters 1252 lacks become 0.
std::string OEMToANSI(std::string_view text);
std::string ShortenPath(const std::string& path, int32_t maximumLength);
std::string WrapPathForDisplay(const std::string& path);

// The longest name a Linux file system takes, in bytes.
constexpr size_t MAX_FILE_NAME_BYTES = 255;

// Appends the paths of the files matching mask (and, with includeFolders, of
// the folders not beginning with ".") below folder, recursing into every such
// folder; with subfoldersFirst a folder's own entries follow its subfolders'.
// Symbolic links to folders are listed but not followed, so the walk ends.
void ListFilesRecursive(std::vector<std::string>& target, const std::string& folder, const std::string& mask,
                        bool includeFolders, bool subfoldersFirst);

// Copies the file into target without a leading UTF-8 byte-order mark and
// rewinds target; a file that cannot be read leaves target as it was written.
void LoadFileSkipBOM(const std::string& path, TStream& target);

}  // namespace vestrel
