// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/files.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "core/filetimes.h"
#include "core/startinguser.h"

namespace vestrel {

namespace {

// Serves files, folders, searches and file-name texts through POSIX calls, with Windows-style
// modes, attributes and DOS times. Calls that make, rename or remove an entry work from the open
// parent folder that OpenParent gives, which starts at an anchor's descriptor where one covers the
// path. Files that replace others are built by TNewFileUNC under a temporary name and moved into
// place by Commit. Anchors are shared between threads under anchorLock, whereas a TOpenFileScope
// belongs to one thread and turns the date and permission setters to an open handle or to settings
// applied later.
std::string ErrnoText(int error)
{
    return std::strerror(error);
}

// A signal can interrupt the open with EINTR before anything was opened, so the call is repeated.
// Other failures come back as -1 with errno set.
int OpenRetrying(const char* path, int flags, mode_t permissions = 0)
{
    int fd;
    do {
        fd = ::open(path, flags, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A folder cannot be opened the way a file is: the caller would only see
// failed reads later.
THandle RefuseFolder(THandle fd)
{
    // Opening a folder for reading succeeds, hence the check on the descriptor. A refused one is
    // closed here, so the caller may go on only with the result.
    struct stat info {};
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        // Set after close(), which may change errno itself.
        errno = EISDIR;
        return INVALID_HANDLE_UNC;
    }
    return fd;
}

// A link counts as existing even when its target is gone, because lstat() looks at the entry
// itself.
bool EntryExists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Works from the name and the unfollowed status alone. Folder, link and device exclude one
// another, while hidden and read-only are added on top: a folder .cache with mode 0555 gets
// faDirectory, faHidden and faReadOnly.
uint32_t AttributesOf(const std::string& name, const struct stat& info)
{
    uint32_t attributes = 0;
    if (S_ISDIR(info.st_mode)) attributes |= faDirectory;
    else if (S_ISLNK(info.st_mode)) attributes |= faSymLink;
    else if (!S_ISREG(info.st_mode)) attributes |= faSysFile;
    if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= faHidden;
    // The mode bits of a link say nothing about write access, so they are not looked at. Otherwise
    // the owner's bit decides: 0464 is read-only although the group may write.
    if (!S_ISLNK(info.st_mode) && (info.st_mode & S_IWUSR) == 0) attributes |= faReadOnly;
    return attributes;
}

// DOS date (high word) and time (low word) of a local time; 0 outside the
// years DOS can hold.
uint32_t LocalSecondsToDosDateTime(int64_t localSeconds)
{
    const time_t value = static_cast<time_t>(localSeconds);
    // The seconds are already shifted to local time, so they are only split here; localtime_r()
    // would apply the zone a second time.
    struct tm parts {};
    if (!::gmtime_r(&value, &parts)) return 0;
    const int year = parts.tm_year + 1900;
    if (year < 1980 || year > 2107) return 0;
    // Years since 1980, month and day are packed into 7, 4 and 5 bits: 15 January 2024 gives 44 <<
    // 9 | 1 << 5 | 15 = 22575. The time counts seconds in steps of two: 13:30:10 gives 13 << 11 |
    // 30 << 5 | 5 = 27589.
    const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
    const uint32_t time =
        static_cast<uint32_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (std::min(parts.tm_sec, 59) / 2));
    return (date << 16) | time;
}

// Windows wildcards: "*" any run, "?" one byte; nothing else is special.
bool WildcardMatch(std::string_view pattern, std::string_view name)
{
    size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            // After a mismatch the latest star takes one byte more and the pattern resumes behind
            // it. With *ab and aab, b fails against the second a, so the star takes the first a
            // and ab matches the rest.
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool HasWildcards(std::string_view text)
{
    return text.find_first_of("*?") != std::string_view::npos;
}

void FillRecord(TSearchRecUNC& record, const std::string& name, const struct stat& info)
{
    record.FindData = info;
    record.Name = name;
    record.Attr = AttributesOf(name, info);
    record.Size = S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
    // The bias is in minutes and is subtracted: one hour ahead of UTC is -60 and adds 3600
    // seconds.
    record.Time = LocalSecondsToDosDateTime(static_cast<int64_t>(info.st_mtime) -
                                            static_cast<int64_t>(CurrentTimeZoneBias()) * 60);
}

// The next listed entry that matches the pattern and is not excluded.
int MatchNext(TSearchRecUNC& record)
{
    // A search without wildcards has no directory stream; FindFirstUNC delivered its single entry,
    // so the search ends here.
    if (!record.FindHandle) return FIND_NO_MORE_FILES_UNC;
    while (true) {
        // readdir() answers null at the end and on an error, but sets errno only for the error.
        // Without the reset an old value would look like a failure.
        errno = 0;
        const dirent* entry = ::readdir(record.FindHandle);
        if (!entry) return errno != 0 ? errno : FIND_NO_MORE_FILES_UNC;
        const std::string name = entry->d_name;
        if (!WildcardMatch(record.SearchPattern, name)) continue;
        struct stat info {};
        // An entry that vanished since it was listed is skipped.
        if (::fstatat(::dirfd(record.FindHandle), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // One excluded attribute is enough to pass over an entry, whatever others it has.
        if (AttributesOf(name, info) & record.ExcludeAttr) continue;
        FillRecord(record, name, info);
        return 0;
    }
}

// Cuts a text to at most maxBytes without splitting a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes) return text;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to a first byte.
    // Cutting 61 C3 A9 to 2 bytes finds A9 at the cut, steps back to C3 and keeps only 61.
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// Finds a place where a break or cut may go without splitting a character. An index at or past the
// end comes back unchanged.
size_t Utf8StartAtOrBefore(const std::string& text, size_t index)
{
    while (index > 0 && index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) --index;
    return index;
}

// ---- making entries without following links

void CloseIfOpen(int fd)
{
    if (fd >= 0) ::close(fd);
}

// An anchor's descriptor, closed once the anchor has ended and no call
// that took it meanwhile still uses it: a save makes each of its files
// right in an anchored folder with no descriptor of its own.
class TAnchorDescriptor {
public:
    explicit TAnchorDescriptor(int opened) : fd(opened) {}
    // Runs when the last holder lets go, which may be after the anchor has left the list and on
    // another thread.
    ~TAnchorDescriptor() { CloseIfOpen(fd); }
    TAnchorDescriptor(const TAnchorDescriptor&) = delete;
    TAnchorDescriptor& operator=(const TAnchorDescriptor&) = delete;

    const int fd;
};

// The anchors alive now; a save's worker threads share them.
struct TAnchorEntry {
    std::string folder;  // ends in "/"
    std::shared_ptr<const TAnchorDescriptor> descriptor;
};
// Guards the list below. It is not held while a folder is being opened, so a slow file system does
// not hold up the lookups of other threads.
std::mutex anchorLock;
std::vector<TAnchorEntry> anchors;

// The folder holding a path's last name, open, and that name. The folder
// may be an anchor's own descriptor, held here and not closed here.
class TParentFolder {
public:
    TParentFolder() = default;
    ~TParentFolder()
    {
        // With anchor set, fd is only borrowed; closing it would take the folder away from other
        // calls using the same anchor.
        if (!anchor) CloseIfOpen(fd);
    }
    TParentFolder(const TParentFolder&) = delete;
    TParentFolder& operator=(const TParentFolder&) = delete;

    // A descriptor of the folder that is the caller's to keep and close:
    // false when none could be had.
    bool own()
    {
        if (!anchor) return fd >= 0;
        // The duplicate stays open independently, so the hold on the anchor can go. If duplicating
        // fails, fd is -1 and there is nothing to close.
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        anchor.reset();
        return fd >= 0;
    }

    int fd = -1;
    std::string name;
    std::shared_ptr<const TAnchorDescriptor> anchor;
};

// The anchor with the longest folder text that holds folder, null for
// none; held, so that it may end meanwhile.
std::shared_ptr<const TAnchorDescriptor> AnchorFor(const std::string& folder, std::string& rest)
{
    std::lock_guard guard(anchorLock);
    const TAnchorEntry* best = nullptr;
    // Anchor texts end in "/", so /a/b/ does not cover /a/bc/. With /a/ and /a/b/ anchored, the
    // folder /a/b/c/ finds the second and leaves c/ in rest.
    for (const TAnchorEntry& anchor : anchors)
        if (folder.starts_with(anchor.folder) && (!best || anchor.folder.size() > best->folder.size())) best = &anchor;
    if (!best) return nullptr;
    rest = folder.substr(best->folder.size());
    return best->descriptor;
}

bool IsAnchoredFolder(const std::string& folder)
{
    std::lock_guard guard(anchorLock);
    return std::any_of(anchors.begin(), anchors.end(),
                       [&folder](const TAnchorEntry& anchor) { return anchor.folder == folder; });
}

// Opens each folder of rest below fd without following a link; ".." would
// lead out of the anchor and is refused. fd is taken over when owned; one
// not owned is answered itself when rest names no folder.
int WalkBelow(int fd, std::string_view rest, bool owned = true)
{
    // Each turn opens one folder from the one before: for b/c/ first b, then c inside it. A failed
    // step makes fd -1, which ends the loop.
    while (fd >= 0 && !rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        int next = -1;
        if (name == "..") errno = EACCES;
        else next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept across close(), as the caller reads the reason for a failed step from errno.
        const int error = errno;
        if (owned) ::close(fd);
        // From the second step on, fd was opened here and must be closed after use; only the first
        // one may belong to the caller.
        owned = true;
        fd = next;
        errno = error;
    }
    return fd;
}

bool OpenParent(const std::string& path, TParentFolder& parent)
{
    // Closing delimiters are dropped, so dir/ names the entry dir and not an empty name inside it.
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    parent.name = slash == std::string::npos ? text : text.substr(slash + 1);
    // None of these names an entry within a folder. The root path also ends here, since nothing
    // follows its delimiter.
    if (parent.name.empty() || parent.name == "." || parent.name == ".." || parent.name == "/") {
        errno = EINVAL;
        return false;
    }
    const std::string folder = slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
    std::string rest;
    std::shared_ptr<const TAnchorDescriptor> anchored = AnchorFor(folder, rest);
    if (anchored) {
        parent.fd = WalkBelow(anchored->fd, rest, false);
        // WalkBelow answers the anchor's own descriptor when rest names no folder. The hold then
        // moves into parent, which keeps the descriptor open and stops the destructor from closing
        // it.
        if (parent.fd == anchored->fd) parent.anchor = std::move(anchored);
    } else
        parent.fd = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return parent.fd >= 0;
}

int OpenAtRetrying(int folderFd, const std::string& name, int flags, mode_t permissions = 0)
{
    int fd;
    do {
        fd = ::openat(folderFd, name.c_str(), flags, permissions);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A new file, never one that exists; O_DIRECT is dropped where the file
// system has none (tmpfs), writing through still holds.
int MakeNewFileAt(int folderFd, const std::string& name, int extraFlags)
{
    // O_EXCL fails with EEXIST on any taken name, a link included, so no existing file is opened
    // or cut. The 0666 is narrowed by the umask.
    constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = OpenAtRetrying(folderFd, name, kFlags | extraFlags, 0666);
    if (fd < 0 && errno == EINVAL && (extraFlags & O_DIRECT) != 0)
        fd = OpenAtRetrying(folderFd, name, kFlags | (extraFlags & ~O_DIRECT), 0666);
    return fd;
}

// Only a file or a link at the name is replaced: a folder, device or pipe
// stays (a log asked for at /dev/null must not become a file).
int ReplaceableEntryError(int folderFd, const std::string& name)
{
    struct stat info {};
    // A missing entry leaves nothing to replace and counts as success; other failures are passed
    // on.
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) return EEXIST;
    return 0;
}

// Keeps the temporary names of different threads apart; the process number in the name does the
// same for processes.
std::atomic<uint32_t> temporaryCounter{0};

// A name of this process's own for a file on its way into the folder.
std::string TemporaryName()
{
    return ".vestrel-" + std::to_string(::getpid()) + "-" + std::to_string(temporaryCounter.fetch_add(1)) + ".new";
}

THandle CreateReplacing(const std::string& path, int extraFlags)
{
    // The file is committed while still empty, so its name appears at once and the caller writes
    // into it in place. Programs that have the old file open keep its contents, because only the
    // name changes hands.
    TNewFileUNC file(path, extraFlags);
    if (!file.valid()) return INVALID_HANDLE_UNC;
    if (const int error = file.Commit()) {
        errno = error;
        return INVALID_HANDLE_UNC;
    }
    return file.Release();
}

// The entry at path opened without following a link, for its status and
// for setters that take a path: O_PATH, so that opening it does nothing.
int OpenEntryNoFollow(const std::string& path)
{
    TParentFolder parent;
    if (!OpenParent(path, parent)) return -1;
    // Such a descriptor serves fstat() but not fchmod() or futimens(), so the setters reach the
    // entry through DescriptorPathUNC.
    return OpenAtRetrying(parent.fd, parent.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// Bounds the recursion of DeleteDirTree, where each level keeps its directory stream open while
// the levels below are deleted.
constexpr int kMaxTreeDepth = 1024;

bool DeleteDirTree(const std::string& path, int depth)
{
    if (depth > kMaxTreeDepth) return false;
    const std::string base = (!path.empty() && path.back() == '/') ? path : path + "/";
    bool failed = false;
    TSearchRecUNC record;
    if (FindFirstUNC(base + "*", faDirectory, record) == 0) {
        do {
            if (record.Name == "." || record.Name == "..") continue;
            // The attributes come from an unfollowed status: a link to a folder lacks faDirectory
            // and is removed itself, while the folder it leads to stays.
            const bool ok = (record.Attr & faDirectory) ? DeleteDirTree(base + record.Name, depth + 1)
                                                        : DeleteFileUNC(base + record.Name);
            // The loop goes on with the remaining entries, but the folder itself is then kept and
            // the result is false.
            if (!ok) failed = true;
        } while (FindNextUNC(record) == 0);
    }
    FindCloseUNC(record);
    return !failed && RemoveDirUNC(path);
}

bool ForceDirectoriesStep(const std::string& path, size_t stepsLeft)
{
    std::string rest = path;
    // Doubled delimiters ("a//b") are one delimiter here.
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.empty()) return true;
    // An anchored folder is there by its descriptor, whatever its name leads
    // to now: the folders above it are never looked at or made.
    if (IsAnchoredFolder(rest + "/") || DirectoryExistsUNC(rest)) return true;
    const size_t slash = rest.rfind('/');
    // For a/b/c the recursion goes up through a/b/ and a/ to the empty parent, which counts as
    // present. The folders are then made on the way back: a, a/b, a/b/c. It stops earlier at the
    // first folder that exists.
    const std::string parent = slash == std::string::npos ? std::string() : rest.substr(0, slash + 1);
    if (parent == rest || stepsLeft == 0) return false;
    if (!ForceDirectoriesStep(parent, stepsLeft - 1)) return false;
    // Another thread or process may make the folder after the check above. mkdirat() then fails,
    // but the folder is there, which is what counts.
    return CreateDirUNC(rest) || DirectoryExistsUNC(rest);
}

// A Windows file time as the timespec utimensat takes; 0 leaves the time alone.
struct timespec FileTimeToTimespec(int64_t fileTime)
{
    struct timespec result {};
    if (fileTime == 0) {
        result.tv_nsec = UTIME_OMIT;
        return result;
    }
    int64_t seconds = fileTime / 10000000;
    int64_t rest = fileTime % 10000000;
    // Division rounds toward zero, but tv_nsec must not be negative. The file time -1 gives
    // seconds 0 and rest -1, corrected to seconds -1 and rest 9999999, which is 999999900 ns.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    result.tv_sec = static_cast<time_t>(seconds - UNIX_TO_FILETIME_SECONDS);
    result.tv_nsec = static_cast<long>(rest * 100);
    return result;
}

// The file of the innermost TOpenFileScope of this thread.
struct TOpenFile {
    // Points to the caller's string, which must outlive the scope.
    const std::string* path = nullptr;
    THandle handle = INVALID_HANDLE_UNC;
    // Updated by the setters after each fchmod(), so that the next one starts from the mode the
    // file really has.
    mode_t mode = 0;
    // Set when the file's data is still to come: settings are only recorded.
    TPendingFileSettings* pending = nullptr;
};
// One for each thread, so threads that save different files need no lock and do not see each
// other's handles.
thread_local TOpenFile openFile;

TOpenFile* OpenFileFor(const std::string& path)
{
    // Compared byte for byte: another spelling of the same path is not recognised and is handled
    // by name.
    return openFile.path && *openFile.path == path ? &openFile : nullptr;
}

// Answers 0 or an errno value. The wish is recorded when the data is still to come, applied with
// fchmod() when the file is open in a scope, and otherwise applied to the entry opened by name.
int ApplyReadOnly(const std::string& path, bool readOnly)
{
    if (TOpenFile* open = OpenFileFor(path)) {
        if (open->pending) {
            open->pending->readOnly = readOnly ? 1 : 0;
            return 0;
        }
        // Read-only takes the write bit from everyone, but lifting it gives the bit back to the
        // owner alone: 0666 becomes 0444 and then 0644.
        const mode_t mode = readOnly ? (open->mode & ~static_cast<mode_t>(0222)) : (open->mode | S_IWUSR);
        if ((mode & 07777) == (open->mode & 07777)) return 0;
        if (::fchmod(open->handle, mode & 07777) != 0) return errno;
        open->mode = mode;
        return 0;
    }
    const int fd = OpenEntryNoFollow(path);
    if (fd < 0) return errno;
    struct stat info {};
    int error = ::fstat(fd, &info) == 0 ? 0 : errno;
    // A symbolic link has no permissions of its own; chmod would change its target.
    if (error == 0 && !S_ISLNK(info.st_mode)) {
        const mode_t mode = readOnly ? (info.st_mode & ~static_cast<mode_t>(0222)) : (info.st_mode | S_IWUSR);
        // An unchanged mode needs no call, so a file of another owner that already has the wanted
        // state causes no error.
        if ((mode & 07777) != (info.st_mode & 07777) && ::chmod(DescriptorPathUNC(fd).c_str(), mode & 07777) != 0)
            error = errno;
    }
    ::close(fd);
    return error;
}

std::string DecodeMountInfoField(std::string_view field)
{
    std::string result;
    for (size_t i = 0; i < field.size(); ++i) {
        // Only a backslash followed by three octal digits is an escape; any other is copied. The
        // field text \040 gives 4 << 3 = 32, a space.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<long>(i) + 1, field.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            result.push_back(static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                               (field[i + 3] - '0')));
            i += 3;
        } else {
            result.push_back(field[i]);
        }
    }
    return result;
}

// Indexed with the byte minus 128; lower bytes are not looked up.
constexpr std::array<uint8_t, 128> kOemToAnsi = {
    0xC7, 0xFC, 0xE9, 0xE2, 0xE4, 0xE0, 0xE5, 0xE7, 0xEA, 0xEB, 0xE8, 0xEF, 0xEE, 0xEC, 0xC4, 0xC5,
    0xC9, 0xE6, 0xC6, 0xF4, 0xF6, 0xF2, 0xFB, 0xF9, 0xFF, 0xD6, 0xDC, 0xF8, 0xA3, 0xD8, 0xD7, 0x83,
    0xE1, 0xED, 0xF3, 0xFA, 0xF1, 0xD1, 0xAA, 0xBA, 0xBF, 0xAE, 0xAC, 0xBD, 0xBC, 0xA1, 0xAB, 0xBB,
    0x00, 0x00, 0x00, 0x00, 0x00, 0xC1, 0xC2, 0xC0, 0xA9, 0x00, 0x00, 0x00, 0x00, 0xA2, 0xA5, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE3, 0xC3, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA4,
    0xF0, 0xD0, 0xCA, 0xCB, 0xC8, 0x00, 0xCD, 0xCE, 0xCF, 0x00, 0x00, 0x00, 0x00, 0xA6, 0xCC, 0x00,
    0xD3, 0xDF, 0xD4, 0xD2, 0xF5, 0xD5, 0xB5, 0xFE, 0xDE, 0xDA, 0xDB, 0xD9, 0xFD, 0xDD, 0xAF, 0xB4,
    0xAD, 0xB1, 0x00, 0xBE, 0xB6, 0xA7, 0xF7, 0xB8, 0xB0, 0xA8, 0xB7, 0xB9, 0xB3, 0xB2, 0x00, 0xA0,
};

}  // namespace

// ---------------------------------------------------------------- streams

int32_t THandleStreamUNC::Read(void* buffer, int32_t count)
{
    // A negative count would turn into a huge size_t in the call below.
    if (count <= 0) return 0;
    ssize_t got;
    do {
        got = ::read(handle_, buffer, static_cast<size_t>(count));
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw EReadError("Stream read error: " + ErrnoText(errno));
    // May be less than count, and is 0 at the end of the file, so a caller that needs a full
    // buffer has to loop.
    return static_cast<int32_t>(got);
}

int32_t THandleStreamUNC::Write(const void* buffer, int32_t count)
{
    if (count <= 0) return 0;
    ssize_t put;
    do {
        put = ::write(handle_, buffer, static_cast<size_t>(count));
    } while (put < 0 && errno == EINTR);
    if (put < 0) {
        // Unlike Read, a failed write does not throw: it answers 0 and keeps the reason for
        // LastWriteErrorText.
        lastWriteErrno_ = errno;
        return 0;
    }
    return static_cast<int32_t>(put);
}

std::string THandleStreamUNC::LastWriteErrorText() const
{
    return lastWriteErrno_ ? ErrnoText(lastWriteErrno_) : std::string();
}

int64_t THandleStreamUNC::Seek(int64_t offset, TSeekOrigin origin)
{
    int whence = SEEK_SET;
    if (origin == TSeekOrigin::Current) whence = SEEK_CUR;
    if (origin == TSeekOrigin::End) whence = SEEK_END;
    const off_t result = ::lseek(handle_, static_cast<off_t>(offset), whence);
    // lseek() fails on pipes and for a position before the start of the file; both give -1.
    return result < 0 ? -1 : static_cast<int64_t>(result);
}

void THandleStreamUNC::SetSize(int64_t newSize)
{
    // The position moves first and stays at the new end, so that writing goes on there. If it
    // cannot be moved, the size is left alone.
    if (::lseek(handle_, static_cast<off_t>(newSize), SEEK_SET) == static_cast<off_t>(newSize))
        static_cast<void>(::ftruncate(handle_, static_cast<off_t>(newSize)));
}

void THandleStreamUNC::ResetEndOfFile()
{
    SetSize(GetPosition());
}

TFileStreamUNC::TFileStreamUNC(const std::string& fileName, uint16_t mode)
    : THandleStreamUNC(INVALID_HANDLE_UNC), fileName_(fileName)
{
    // Any bit in the high byte of mode asks for a new file; other modes open an existing one.
    handle_ = (mode & 0xFF00) ? FileCreateShareUNC(fileName, mode, 0666) : FileOpenUNC(fileName, mode);
    // After a throw the destructor does not run, but the handle is invalid and there is nothing to
    // close.
    if (handle_ == INVALID_HANDLE_UNC) {
        if (mode == fmCreate) throw EFCreateError("Unable to create file " + QuoteFileName(fileName));
        throw EFOpenError("Unable to open file " + QuoteFileName(fileName));
    }
}

TFileStreamUNC::~TFileStreamUNC()
{
    FileCloseUNC(handle_);
}

// ---------------------------------------------------------------- files and folders

TSearchRecUNC::~TSearchRecUNC()
{
    FindCloseUNC(*this);
}

bool FileExistsUNC(const std::string& path)
{
    struct stat info {};
    // A link counts as a file even when it leads to a folder or to nothing.
    return ::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool DirectoryExistsUNC(const std::string& path)
{
    // Here links are followed, so a link to a folder counts as a folder, while FileExistsUNC is
    // true for it as well.
    const std::string folder = (!path.empty() && path.back() == '/') ? path : path + "/";
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

uint32_t FileAgeUNC(const std::string& path)
{
    TSearchRecUNC record;
    if (FindFirstUNC(path, faAnyFile, record) != 0) return 0;
    const int64_t seconds = static_cast<int64_t>(record.FindData.st_mtime);
    FindCloseUNC(record);
    // A time before 1970 is answered like a missing entry; the plain cast would turn -1 into
    // 4294967295.
    return seconds < 0 ? 0 : static_cast<uint32_t>(seconds);
}

bool FileOrDirExistsUNC(const std::string& path)
{
    return FileAgeUNC(path) != 0;
}

int64_t FileSizeUNC(const std::string& path)
{
    TSearchRecUNC record;
    // 0 can mean a missing entry as well as an empty file, a folder or a link, since FillRecord
    // gives a size to regular files only.
    const int64_t size = FindFirstUNC(path, faAnyFile, record) == 0 ? record.Size : 0;
    FindCloseUNC(record);
    return size;
}

int64_t FileSizeOfHandleUNC(THandle handle)
{
    struct stat info {};
    return ::fstat(handle, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
}

bool DeleteFileUNC(const std::string& path)
{
    TParentFolder parent;
    // With flags 0 a folder is refused, and a link is removed rather than its target.
    return OpenParent(path, parent) && ::unlinkat(parent.fd, parent.name.c_str(), 0) == 0;
}

bool RenameFileUNC(const std::string& oldPath, const std::string& newPath)
{
    TParentFolder from;
    TParentFolder to;
    if (!OpenParent(oldPath, from) || !OpenParent(newPath, to)) return false;
    const char* const fromName = from.name.c_str();
    const char* const toName = to.name.c_str();
    // The kernel checks and renames in one step, so an entry that appears at newPath at the last
    // moment is not overwritten.
    if (::renameat2(from.fd, fromName, to.fd, toName, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the no-replace rename: a hard link fails on an
    // existing target just as well.
    if (::linkat(from.fd, fromName, to.fd, toName, 0) != 0) return false;
    // For a moment the file has both names. If the old one cannot be removed, the new one is
    // withdrawn, so that a failed rename leaves the file where it was.
    if (::unlinkat(from.fd, fromName, 0) != 0) {
        ::unlinkat(to.fd, toName, 0);
        return false;
    }
    return true;
}

bool CreateDirUNC(const std::string& path)
{
    TParentFolder parent;
    // False for a folder that already exists too, which ForceDirectoriesStep then checks for.
    if (!OpenParent(path, parent) || ::mkdirat(parent.fd, parent.name.c_str(), 0777) != 0) return false;
    if (StartingUser()) {
        // Opened from the same parent descriptor and without following a link, so a link put at
        // that name is not handed over in place of the folder.
        const int fd = OpenAtRetrying(parent.fd, parent.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        HandNewEntryToStartingUser(fd, parent.fd, path);
        CloseIfOpen(fd);
    }
    return true;
}

bool RemoveDirUNC(const std::string& path)
{
    TParentFolder parent;
    return OpenParent(path, parent) && ::unlinkat(parent.fd, parent.name.c_str(), AT_REMOVEDIR) == 0;
}

bool DeleteDirTreeUNC(const std::string& path)
{
    try {
        // An exception, for instance from a failed allocation, also becomes false; part of the
        // tree may be gone by then.
        return DeleteDirTree(path, 0);
    } catch (const std::exception&) {
        return false;
    }
}

bool ForceDirectoriesUNC(const std::string& path)
{
    if (path.empty()) throw EInOutError("Cannot create empty directory", 3);
    return ForceDirectoriesStep(path, path.size() + 1);
}

THandle FileOpenUNC(const std::string& path, uint16_t mode)
{
    // Indexed by the two low bits of mode. The share bits have no effect here.
    static constexpr int kAccess[4] = {O_RDONLY, O_WRONLY, O_RDWR, O_PATH};
    const int access = kAccess[mode & 3];
    // Reading follows links as usual, while opening for writing takes the stricter way below.
    if (access != O_WRONLY && access != O_RDWR) return RefuseFolder(OpenRetrying(path.c_str(), access | O_CLOEXEC));
    TParentFolder parent;
    if (!OpenParent(path, parent)) return INVALID_HANDLE_UNC;
    const int fd = RefuseFolder(OpenAtRetrying(parent.fd, parent.name, access | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    // Writing would change the file under its other names as well, so a file with more than one
    // hard link is refused with EMLINK.
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1) {
        ::close(fd);
        errno = EMLINK;
        return INVALID_HANDLE_UNC;
    }
    return fd;
}

THandle FileCreateUNC(const std::string& path)
{
    return FileCreateShareUNC(path, fmShareExclusive, 0);
}

THandle FileCreateShareUNC(const std::string& path, uint16_t, uint32_t)
{
    return CreateReplacing(path, 0);
}

THandle FileCreateNewUNC(const std::string& path)
{
    TParentFolder parent;
    if (!OpenParent(path, parent)) return INVALID_HANDLE_UNC;
    // Made directly under its final name, so a taken name is an error here and not replaced.
    const int fd = MakeNewFileAt(parent.fd, parent.name, 0);
    HandNewEntryToStartingUser(fd, parent.fd, path);
    return fd;
}

int ReplaceFileWhole(const std::string& path, std::string_view bytes)
{
    TNewFileUNC file(path);
    if (!file.valid()) return errno;
    int error = 0;
    for (size_t written = 0; written < bytes.size() && error == 0;) {
        // write() may take fewer bytes than offered; the next turn goes on from where it stopped,
        // and EINTR simply repeats the turn.
        const ssize_t n = ::write(file.Handle(), bytes.data() + written, bytes.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        else if (n < 0 && errno != EINTR) error = errno;
    }
    // The data is flushed before Commit renames the file, so that a crash does not leave the name
    // leading to incomplete contents.
    if (error == 0 && ::fsync(file.Handle()) != 0) error = errno;
    if (error == 0) error = file.Commit();
    // After an error before the rename, Release deletes the temporary file and answers -1. The
    // close below is then skipped and the first error is returned.
    const int fd = file.Release();
    if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
    return error;
}

THandle FileCreateUnbufferedUNC(const std::string& path)
{
    // With O_DIRECT the file system may demand aligned buffers, offsets and lengths. O_DSYNC makes
    // each write wait until its data has been written through.
    return CreateReplacing(path, O_DIRECT | O_DSYNC);
}

void FileCloseUNC(THandle handle)
{
    if (handle >= 0) ::close(handle);
}

std::string DescriptorPathUNC(THandle handle)
{
    // The kernel leads this name to the open entry itself, even after a rename, which lets calls
    // that take only a path act on an O_PATH descriptor. It needs /proc to be mounted.
    return "/proc/self/fd/" + std::to_string(handle);
}

TNewFileUNC::TNewFileUNC(const std::string& path, int extraFlags) : path_(path)
{
    TParentFolder parent;
    // Commit and Discard need the folder for as long as this object lives, so a borrowed anchor
    // descriptor is duplicated.
    if (!OpenParent(path, parent) || !parent.own()) return;
    name_ = parent.name;
    // A file left behind by an earlier process with the same number can hold the name; each
    // attempt counts on to another. Errors other than EEXIST would only repeat, so they end the
    // loop.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        temporaryName_ = TemporaryName();
        fd_ = MakeNewFileAt(parent.fd, temporaryName_, extraFlags);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) return;
    // Takes the descriptor out of parent, whose destructor would otherwise close it.
    std::swap(folderFd_, parent.fd);
    HandNewEntryToStartingUser(fd_, folderFd_, path);
}

TNewFileUNC::~TNewFileUNC()
{
    // Has to come first, as removing the temporary file needs folderFd_. It also closes an
    // uncommitted fd_ and sets it to -1, so the next line closes only a committed file that was
    // not released.
    Discard();
    CloseIfOpen(fd_);
    CloseIfOpen(folderFd_);
}

int TNewFileUNC::Commit()
{
    if (fd_ < 0) return EBADF;
    if (committed_) return 0;
    if (const int error = ReplaceableEntryError(folderFd_, name_)) return error;
    // Both names lie in one folder, so the rename is a single step: others see the old entry or
    // the new file, but no gap between them.
    if (::renameat(folderFd_, temporaryName_.c_str(), folderFd_, name_.c_str()) != 0) return errno;
    committed_ = true;
    return 0;
}

THandle TNewFileUNC::Release()
{
    // Without a successful Commit the file is removed and the result is -1. Otherwise the caller
    // now owns the descriptor and must close it.
    Discard();
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Removes the file made here, only while its name still holds it.
void TNewFileUNC::Discard()
{
    if (fd_ < 0 || committed_) return;
    struct stat made {};
    struct stat named {};
    // Device and inode number identify the file; another entry that has taken the temporary name
    // meanwhile is left alone.
    if (::fstat(fd_, &made) == 0 && ::fstatat(folderFd_, temporaryName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == named.st_dev && made.st_ino == named.st_ino)
        ::unlinkat(folderFd_, temporaryName_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
}

TFolderAnchor::TFolderAnchor(const std::string& path)
    : folder_((!path.empty() && path.back() == '/') ? path : path + "/")
{
    // Inside another anchor, opened from it as every name below it is.
    std::string rest;
    const std::shared_ptr<const TAnchorDescriptor> outer = AnchorFor(folder_, rest);
    // The result may be an O_PATH descriptor, which cannot be read from, hence the second opening
    // of "." below.
    const int found = outer ? WalkBelow(outer->fd, rest, false) : -1;
    if (!outer) fd_ = OpenRetrying(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    else if (found >= 0) fd_ = OpenAtRetrying(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without a step into a subfolder, found is the outer anchor's own descriptor and must stay
    // open.
    if (outer && found != outer->fd) CloseIfOpen(found);
    if (fd_ < 0) return;
    auto descriptor = std::make_shared<const TAnchorDescriptor>(fd_);
    std::lock_guard guard(anchorLock);
    // The list entry owns the descriptor; fd_ is only its number, by which the destructor finds
    // the entry again.
    anchors.push_back({folder_, std::move(descriptor)});
}

TFolderAnchor::~TFolderAnchor()
{
    if (fd_ < 0) return;
    {
        std::lock_guard guard(anchorLock);
        const auto mine = std::find_if(anchors.begin(), anchors.end(), [this](const TAnchorEntry& anchor) {
            // The same folder may be anchored more than once, so the text alone would not tell
            // whose entry this is.
            return anchor.descriptor->fd == fd_ && anchor.folder == folder_;
        });
        // Closed with the last call that still holds it.
        if (mine != anchors.end()) anchors.erase(mine);
    }
}

// Answers 0 or an errno value. Only faReadOnly has an effect; without it the file becomes writable
// for its owner.
int FileSetAttrUNC(const std::string& path, uint32_t attributes)
{
    return ApplyReadOnly(path, (attributes & faReadOnly) != 0);
}

int FindFirstUNC(const std::string& pattern, uint32_t attributeMask, TSearchRecUNC& record)
{
    // A record may be used for a second search; the stream of the first would otherwise stay open.
    FindCloseUNC(record);
    record.Name = pattern;
    // Turns wanted attributes into unwanted ones. Attributes outside 0x1E do not exclude an entry.
    record.ExcludeAttr = ~attributeMask & 0x1E;
    const size_t slash = pattern.rfind('/');
    record.SearchFolder = slash == std::string::npos ? std::string() : pattern.substr(0, slash + 1);
    // Wildcards count in the last part of the path only; the folder is taken literally.
    record.SearchPattern = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    // Taken literally, *.* would leave out names without a dot.
    if (record.SearchPattern == "*.*") record.SearchPattern = "*";
    if (record.SearchPattern.empty()) return ENOENT;

    if (!HasWildcards(record.SearchPattern)) {
        struct stat info {};
        // A plain name needs no listing: FindHandle stays null, and FindNextUNC reports the end at
        // once.
        if (::lstat(pattern.c_str(), &info) != 0) return errno;
        if (AttributesOf(record.SearchPattern, info) & record.ExcludeAttr) return FIND_NO_MORE_FILES_UNC;
        FillRecord(record, record.SearchPattern, info);
        return 0;
    }
    record.FindHandle = ::opendir(record.SearchFolder.empty() ? "." : record.SearchFolder.c_str());
    if (!record.FindHandle) return errno;
    return MatchNext(record);
}

int FindNextUNC(TSearchRecUNC& record)
{
    return MatchNext(record);
}

void FindCloseUNC(TSearchRecUNC& record)
{
    if (record.FindHandle) ::closedir(record.FindHandle);
    record.FindHandle = nullptr;
}

void GetDiskFreeSpaceUNC(const std::string& path, int64_t& totalBytes, int64_t& freeBytes)
{
    totalBytes = 0;
    freeBytes = 0;
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return;
    totalBytes = static_cast<int64_t>(info.f_blocks) * static_cast<int64_t>(info.f_frsize);
    // Both counts are in units of f_frsize: 1000 blocks of 4096 bytes are 4096000. f_bavail leaves
    // out the blocks reserved for root.
    freeBytes = static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
}

std::string GetWindowsDirUNC()
{
    return {};
}

std::vector<std::string> GetLogicalDriveList()
{
    std::vector<std::string> drives;
    std::ifstream mountInfo("/proc/self/mountinfo");
    std::string line;
    // Bounded: the kernel lists each mount once; a runaway file stops here.
    for (int lines = 0; lines < 100000 && std::getline(mountInfo, line); ++lines) {
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::vector<std::string_view> fields;
        // The views collected from it point into line and hold until the next getline().
        std::string_view rest = line;
        while (!rest.empty()) {
            const size_t space = rest.find(' ');
            fields.push_back(rest.substr(0, space));
            if (space == std::string_view::npos) break;
            rest.remove_prefix(space + 1);
        }
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || dash == fields.end() || fields.end() - dash < 3) continue;
        const std::string source = DecodeMountInfoField(*(dash + 2));
        // Keeps mounts of device nodes; tmpfs, proc and network shares name other sources.
        if (source.rfind("/dev/", 0) != 0) continue;
        std::string mountPoint = DecodeMountInfoField(fields[4]);
        if (mountPoint.empty() || mountPoint.back() != '/') mountPoint.push_back('/');
        if (std::find(drives.begin(), drives.end(), mountPoint) == drives.end()) drives.push_back(mountPoint);
    }
    return drives;
}

// ---------------------------------------------------------------- dates and attributes of saved files

bool SetFileDateWIN(const std::string& path, int64_t lastWrite, int64_t lastAccess, int64_t /*creation*/)
{
    try {
        // The system calls expect the access time first, the reverse of the parameters.
        const struct timespec times[2] = {FileTimeToTimespec(lastAccess), FileTimeToTimespec(lastWrite)};
        if (const TOpenFile* open = OpenFileFor(path)) {
            if (!open->pending) return ::futimens(open->handle, times) == 0;
            // Writing the data later would change the dates again, so they wait for
            // ApplyPendingFileSettings.
            open->pending->hasTimes = true;
            open->pending->times[0] = times[0];
            open->pending->times[1] = times[1];
            return true;
        }
        // A link is not followed: what it leads to keeps its dates.
        const int fd = OpenEntryNoFollow(path);
        if (fd < 0) return false;
        struct stat info {};
        // A folder gives false, and a link gives true with nothing changed.
        const bool ok = ::fstat(fd, &info) == 0 && !S_ISDIR(info.st_mode) &&
                        (S_ISLNK(info.st_mode) || ::utimensat(AT_FDCWD, DescriptorPathUNC(fd).c_str(), times, 0) == 0);
        ::close(fd);
        return ok;
    } catch (const std::exception&) {
        throw Exception("SetFileDateWIN - Exception");
    }
}

bool SetFileDateUnix(const std::string& path, uint32_t lastWrite, uint32_t creation, uint32_t lastAccess)
{
    try {
        // 0 marks a date to leave alone and must stay 0; converted, it would set the date to 1970.
        auto convert = [](uint32_t t) { return t == 0 ? int64_t{0} : UnixTimeToFileTime(t); };
        return SetFileDateWIN(path, convert(lastWrite), convert(lastAccess), convert(creation));
    } catch (const std::exception&) {
        throw Exception("SetFileDateUnix - Exception");
    }
}

TOpenFileScope::TOpenFileScope(const std::string& path, THandle handle, uint32_t mode)
{
    // mode must be the file's present mode, because ApplyReadOnly compares with it and skips a
    // change that seems needless.
    openFile = {&path, handle, static_cast<mode_t>(mode)};
}

TOpenFileScope::TOpenFileScope(const std::string& path, TPendingFileSettings& pending)
{
    openFile = {&path, INVALID_HANDLE_UNC, 0, &pending};
}

bool ApplyPendingFileSettings(THandle handle, const TPendingFileSettings& pending, uint32_t currentMode)
{
    const bool timesSet = !pending.hasTimes || ::futimens(handle, pending.times) == 0;
    auto mode = static_cast<mode_t>(currentMode & 07777);
    // Read-only goes on top of the permissions, in whatever order the two were recorded: 0666 with
    // readOnly 1 gives 0444, and 0444 with readOnly 0 gives 0644. Negative permissions mean that
    // none were recorded.
    if (pending.permissions >= 0) mode = static_cast<mode_t>(pending.permissions & 0777);
    if (pending.readOnly == 1) mode &= ~static_cast<mode_t>(0222);
    if (pending.readOnly == 0) mode |= S_IWUSR;
    // A refused fchmod() is not reported; the result speaks for the dates alone.
    if (mode != (currentMode & 07777)) static_cast<void>(::fchmod(handle, mode));
    return timesSet;
}

TOpenFileScope::~TOpenFileScope()
{
    openFile = {};
}

bool SetFileAttrWIN(const std::string& path, uint32_t attributes)
{
    try {
        return ApplyReadOnly(path, (attributes & 0x31A7 & faReadOnly) != 0) == 0;
    } catch (const std::exception&) {
        throw Exception("SetFileAttrWIN - Exception");
    }
}

bool SetFileACLUnix(const std::string& path, uint32_t mode)
{
    try {
        if (TOpenFile* open = OpenFileFor(path)) {
            if (open->pending) {
                // Only the nine permission bits are taken, here and below, while ApplyReadOnly
                // keeps the set-user, set-group and sticky bits.
                open->pending->permissions = static_cast<int32_t>(mode & 0777);
                return true;
            }
            if (::fchmod(open->handle, static_cast<mode_t>(mode & 0777)) != 0) return false;
            open->mode = static_cast<mode_t>(mode & 0777);
            return true;
        }
        const int fd = OpenEntryNoFollow(path);
        if (fd < 0) return false;
        struct stat info {};
        bool ok = ::fstat(fd, &info) == 0;
        // A link has no permissions of its own; chmod would change its target.
        if (ok && !S_ISLNK(info.st_mode))
            ok = ::chmod(DescriptorPathUNC(fd).c_str(), static_cast<mode_t>(mode & 0777)) == 0;
        ::close(fd);
        return ok;
    } catch (const std::exception&) {
        throw Exception("SetFileACLUnix - Exception");
    }
}

// ---------------------------------------------------------------- file-name texts

std::string MakeValidFileName(std::string_view text)
{
    std::string name(text);
    for (char& c : name) {
        // Each refused byte becomes one "_", so a/b:c turns into a_b_c. Multibyte UTF-8 characters
        // pass unharmed, as they contain no ASCII bytes.
        if (c == '\0' || std::strchr("/:?\\*<>|\"", c) != nullptr) c = '_';
    }
    if (name.empty() || name == ".") return "_";
    if (name == "..") return "__";
    if (name.size() <= MAX_FILE_NAME_BYTES) return name;
    // Keep a short extension, so the shortened file still opens with its program.
    constexpr size_t kMaxKeptExtension = 32;
    const size_t dot = name.rfind('.');
    std::string extension;
    // The limit includes the dot. A dot at the very start marks a hidden name and not an
    // extension.
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension) extension = name.substr(dot);
    const std::string base = CutUtf8(name.substr(0, name.size() - extension.size()),
                                     MAX_FILE_NAME_BYTES - extension.size());
    return base + extension;
}

bool MakeUniqueFileName(std::string& path)
{
    // The folder is kept as it is; only the last component is numbered.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = path.substr(folder.size());
    const size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    // A number is added even when the name itself is free: dir/photo.jpg becomes dir/photo0.jpg,
    // or dir/photo1.jpg if that is taken.
    for (int32_t n = 0; n >= 0; ++n) {
        const std::string number = std::to_string(n);
        std::string ext = extension;
        // An extension that leaves no room for the number is dropped; otherwise the subtraction
        // below would wrap around.
        if (number.size() + ext.size() > MAX_FILE_NAME_BYTES) ext.clear();
        const std::string candidate =
            folder + CutUtf8(base, MAX_FILE_NAME_BYTES - number.size() - ext.size()) + number + ext;
        // Anything of that name, a folder or a link as well, makes it taken.
        if (!EntryExists(candidate)) {
            path = candidate;
            return true;
        }
        // Leaves before ++n could overflow the signed counter.
        if (n == INT32_MAX) break;
    }
    return false;
}

std::string StripFileExt(const std::string& path)
{
    // Searching for both characters keeps dots in folder names out of play: dir.d/name stays
    // whole, while a.tar.gz becomes a.tar.
    const size_t last = path.find_last_of("./");
    if (last != std::string::npos && path[last] == '.') return path.substr(0, last);
    // No extension: the whole path.
    return path;
}

std::string QuoteFileName(const std::string& text)
{
    return text.empty() ? text : "\"" + text + "\"";
}

std::string OEMToANSI(std::string_view text)
{
    std::string result(text);
    for (char& c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 128) c = static_cast<char>(kOemToAnsi[byte - 128]);
    }
    return result;
}

std::string ShortenPath(const std::string& path, int32_t maximumLength)
{
    const int64_t length = static_cast<int64_t>(path.size());
    int64_t first = 0, last = 0, cut = 0;
    // Positions count from 1.
    for (int64_t position = 1; position < length; ++position) {
        if (path[static_cast<size_t>(position - 1)] == '/') {
            if (first == 0) {
                first = position;
            } else {
                last = position;
                // Counts from the first delimiter to this one, both included. The two delimiters
                // and three dots come back in the result, hence the 5 below.
                cut = last - first + 1;
            }
        }
        if (maximumLength >= length - cut + 5) break;
    }
    // Without a second delimiter there is nothing to cut. /aa/bbbb/cc/d.txt has 17 characters;
    // with a limit of 15 the delimiter at position 9 gives 17 - 9 + 5 = 13 and the result
    // /.../cc/d.txt.
    if (cut <= 0) return path;
    return path.substr(0, static_cast<size_t>(first)) + "..." + path.substr(static_cast<size_t>(last - 1));
}

std::string WrapPathForDisplay(const std::string& path)
{
    constexpr size_t kBreakAt = 50, kBreakSlack = 8, kMaxShown = 100, kCutTo = 97;
    std::string text = path;
    if (text.size() > kBreakAt) {
        // Index of the character the break goes before (position - 1).
        size_t breakIndex = kBreakAt - 1;
        const size_t slash = text.find('/', kBreakAt - 1);
        // A delimiter at index 49 to 57 starts the second line; without one the break goes before
        // index 49.
        if (slash != std::string::npos && slash <= kBreakAt - 1 + kBreakSlack) breakIndex = slash;
        breakIndex = Utf8StartAtOrBefore(text, breakIndex);
        text.insert(breakIndex, "\r\n");
    }
    // The inserted line break counts as two bytes. 97 bytes and three dots make at most 100.
    if (text.size() > kMaxShown) text = text.substr(0, Utf8StartAtOrBefore(text, kCutTo)) + "...";
    return text;
}

namespace {

bool MaskMatches(const std::string& mask, const std::string& name)
{
    // Masks keep their Windows meaning: "*.*" is every entry and letter case
    // does not matter.
    if (mask.empty() || mask == "*" || mask == "*.*") return true;
    // Without FNM_PERIOD a * also covers a leading dot, so hidden files match.
    return fnmatch(mask.c_str(), name.c_str(), FNM_CASEFOLD) == 0;
}

void ListFilesRecursiveIn(std::vector<std::string>& target, const std::string& folder, const std::string& mask,
                          bool includeFolders, bool subfoldersFirst, std::set<std::pair<dev_t, ino_t>>& visited)
{
    namespace fs = std::filesystem;
    struct stat folderStat {};
    // Device and inode number identify a folder, so one reached twice, for instance through a bind
    // mount, is listed once and a loop comes to an end.
    if (stat(folder.c_str(), &folderStat) != 0 || !visited.insert({folderStat.st_dev, folderStat.st_ino}).second)
        return;

    const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    // Entries are collected first, so that the directory is closed before the recursion and they
    // can go before or after those of the subfolders.
    std::vector<std::string> local;
    std::vector<std::string> subfolders;
    std::error_code error;
    for (fs::directory_iterator it(prefix.empty() ? "." : prefix, error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        std::error_code statusError;
        // Links are not followed: a link to a folder is treated like a file and not entered.
        const bool isFolder = it->symlink_status(statusError).type() == fs::file_type::directory;
        if (isFolder) {
            // Hidden folders are neither listed nor entered.
            if (name.starts_with('.')) continue;
            subfolders.push_back(prefix + name);
            // The mask decides only whether the folder is listed; it is walked in either case.
            if (includeFolders && MaskMatches(mask, name)) local.push_back(prefix + name);
        } else if (MaskMatches(mask, name)) {
            local.push_back(prefix + name);
        }
    }
    if (!subfoldersFirst) target.insert(target.end(), local.begin(), local.end());
    for (const std::string& subfolder : subfolders)
        ListFilesRecursiveIn(target, subfolder, mask, includeFolders, subfoldersFirst, visited);
    // With a file f and a folder s holding g, this order gives s/g, f and the other f, s/g.
    if (subfoldersFirst) target.insert(target.end(), local.begin(), local.end());
}

}  // namespace

void ListFilesRecursive(std::vector<std::string>& target, const std::string& folder, const std::string& mask,
                        bool includeFolders, bool subfoldersFirst)
{
    std::set<std::pair<dev_t, ino_t>> visited;
    ListFilesRecursiveIn(target, folder, mask, includeFolders, subfoldersFirst, visited);
}

void LoadFileSkipBOM(const std::string& path, TStream& target)
{
    try {
        TFileStreamUNC file(path, fmOpenRead | fmShareDenyWrite);
        uint8_t mark[3] = {};
        int32_t got = 0;
        // One Read may deliver fewer than three bytes, so the mark is gathered in a loop.
        for (int32_t n; got < 3 && (n = file.Read(mark + got, 3 - got)) > 0;) got += n;
        // Without the complete mark these bytes belong to the contents and are read again, also in
        // a file shorter than three bytes.
        if (got < 3 || mark[0] != 0xEF || mark[1] != 0xBB || mark[2] != 0xBF) file.SetPosition(0);
        char chunk[65536];
        for (int32_t n; (n = file.Read(chunk, sizeof chunk)) > 0;) target.WriteBuffer(chunk, n);
        target.SetPosition(0);
    } catch (const std::exception&) {
        // A file that cannot be read leaves the target as far as it was written.
    }
}

}  // namespace vestrel
