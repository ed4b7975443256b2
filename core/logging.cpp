// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/logging.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <vector>

#include "core/buildstamp.h"
#include "core/files.h"
#include "core/memory.h"
#include "core/programenvironment.h"
#include "core/textreader.h"
#include "core/texts.h"
#include "core/timers.h"

namespace vestrel {

// Sends levelled text lines to a chain of sinks (callback, console, text file) and records how the
// process dies. A line passes through TLogger::Log, which counts and filters it, then through each
// sink's Log, which filters again before DoLog lays it out and writes it. InitLogger builds the
// logger and its sinks, settles the level, arms the crash handlers and logs the system report;
// DoneLogger undoes the logger but leaves the handlers in place. A fatal signal takes a separate
// path: TEmergencyLine fills a fixed buffer and hands it to EmergencyWrite, past the locks and
// writers. Both paths find the sinks through globalLogger.
TLogger* globalLogger = nullptr;
std::string LogFileName;

namespace {

// Indexed by the numeric value of TLogLevel, so the order must follow the enum. InitLogger also
// matches the word after "-log" against these names.
constexpr const char* kLevelNames[] = {"NONE", "REPORT", "ERROR", "WARNING", "INFO", "DEBUG", "DEBUG2"};
// Two hex digits per byte: 16 for 8-byte pointers, 8 for 4-byte ones. Thread ids and stack
// addresses share this width.
constexpr int kAddressDigits = static_cast<int>(sizeof(void*) * 2);
constexpr int kMaxStackFrames = 64;

// Owns the logger that InitLogger makes; globalLogger merely points to it and may be null.
std::unique_ptr<TLogger> ownedLogger;

uint64_t CurrentThreadId() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

// Zero-padded upper-case hex: with 16 digits, 4660 becomes 0000000000001234.
std::string AddressDigits(uintptr_t value) { return Format("%0*X", kAddressDigits, static_cast<uint64_t>(value)); }

// Fills up to the width but never cuts: "INFO" at width 8 gets four spaces, while a 16-digit
// thread id at width 8 stays whole.
void AppendPadded(std::string& out, std::string_view text, size_t width)
{
    out += text;
    if (text.size() < width) out.append(width - text.size(), ' ');
}

// The digits every line of this thread shows, made once per thread; the sinks
// append them without copying.
// Kept in a plain array: a thread_local string would have the C library
// register its destructor with an allocation, which aborts the process when
// the thread's first line is logged under a memory limit.
std::string_view CachedThreadIdText()
{
    // The array outlasts the call, so the returned view stays valid while this thread lives; hand
    // other threads a copy, as ThreadIdText does. A length of 0 marks the text as not made yet.
    thread_local char text[24];
    thread_local uint8_t length = 0;
    if (length == 0) {
        const std::string digits = AddressDigits(CurrentThreadId());
        length = static_cast<uint8_t>(std::min(digits.size(), sizeof text));
        std::memcpy(text, digits.data(), length);
    }
    return {text, length};
}

// ---- Fatal signals ---------------------------------------------------------
//
// Everything below runs inside a signal handler of a process that may have
// corrupted its heap: fixed buffers, hand-made number texts and plain
// system calls only.

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Set by whichever handler reports first, so one death gives one report. The abort() that ends
// TerminateHandler raises SIGABRT, and FatalSignalHandler then finds this set and adds nothing.
std::atomic<bool> crashLogged{false};
// Local time minus UTC, worked out ahead by InstallCrashHandlers because localtime_r is not fit
// for use in a signal handler.
std::atomic<long> utcBiasSeconds{0};
std::terminate_handler previousTerminate = nullptr;
bool handlersInstalled = false;
// Static, so that it exists without any allocation when the normal stack has run out.
alignas(16) char alternateStack[64 * 1024];

// Builds one log line without touching the heap. Start begins a line, the Add methods extend it
// and Finish sends it out; the same object then serves for the next line. Text that does not fit
// is cut.
class TEmergencyLine {
public:
    void Add(const char* text) { Add(text, std::strlen(text)); }
    void Add(const char* text, size_t length)
    {
        // Two bytes stay reserved for the CR LF that Finish adds, so text ends at 1022 of the 1024
        // bytes. As size_ cannot pass 1022 here, the unsigned subtraction does not wrap.
        size_t room = sizeof data_ - 2 - size_;
        if (length > room) length = room;
        std::memcpy(data_ + size_, text, length);
        size_ += length;
    }
    // Takes at most 16 digits, the size of the local buffer. It fills from the right, lowest four
    // bits first: 0x1AF with 4 digits stores F, A, 1, 0 and reads "01AF".
    void AddHex(uint64_t value, int digits)
    {
        char text[16];
        for (int i = digits - 1; i >= 0; --i, value >>= 4) text[i] = "0123456789ABCDEF"[value & 15];
        Add(text, static_cast<size_t>(digits));
    }
    // Expects a value that is not negative and shows its last two decimal digits: 7 gives "07".
    void AddTwoDigits(long value)
    {
        char text[2] = {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
        Add(text, 2);
    }
    void AddPadded(const char* text, size_t width)
    {
        size_t length = std::strlen(text);
        Add(text, length);
        for (; length < width; ++length) Add(" ", 1);
    }

    // The file line layout: time, thread, level name, message, CR LF.
    void Start(TLogLevel level)
    {
        size_ = 0;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        // The remainder of a negative number is negative in C++, hence the second round. A clock
        // at 3600 with a bias of -18000 gives -14400, then 72000, which prints as 20:00:00.
        long secondOfDay = ((now.tv_sec + utcBiasSeconds.load()) % 86400 + 86400) % 86400;
        AddTwoDigits(secondOfDay / 3600);
        Add(":");
        AddTwoDigits(secondOfDay / 60 % 60);
        Add(":");
        AddTwoDigits(secondOfDay % 60);
        Add("  ");
        AddHex(CurrentThreadId(), kAddressDigits);
        Add("  ");
        // The level indexes the table unchecked, so it must be one of the named levels.
        AddPadded(kLevelNames[static_cast<uint32_t>(level)], 8);
        Add(": ");
    }
    // Sends the line to each enabled sink whatever its level. Call Start before adding more text:
    // the line end may have used the two reserved bytes, and the room computed in Add would then
    // wrap around.
    void Finish()
    {
        data_[size_++] = '\r';
        data_[size_++] = '\n';
        if (globalLogger)
            globalLogger->ForEachSink([this](TLogSink& sink) {
                if (sink.enabled()) sink.EmergencyWrite(data_, size_);
            });
    }

private:
    char data_[1024];
    size_t size_ = 0;
};

const char* SignalName(int signal)
{
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "signal";
    }
}

const char* SignalDescription(int signal)
{
    switch (signal) {
        case SIGSEGV: return "Access violation";
        case SIGBUS: return "Bus error";
        case SIGILL: return "Illegal instruction";
        case SIGFPE: return "Arithmetic error";
        case SIGABRT: return "Program aborted";
        default: return "Fatal signal";
    }
}

// Writes the report once, then lets the signal take its default course. It uses neither Log nor
// LogFmt, since those may allocate or wait for a lock the interrupted thread already holds.
void FatalSignalHandler(int signal, siginfo_t* info, void*)
{
    if (!crashLogged.exchange(true)) {
        TEmergencyLine line;
        line.Start(TLogLevel::Error);
        line.Add("EXCEPTION: ");
        line.Add(SignalDescription(signal));
        // An abort has no faulting address, so si_addr is shown just for the other signals.
        if (signal != SIGABRT && info) {
            line.Add(" at address $");
            line.AddHex(reinterpret_cast<uintptr_t>(info->si_addr), kAddressDigits);
        }
        line.Add(" (");
        line.Add(SignalName(signal));
        line.Add(")");
        // The main line goes out before the stack is walked, so it is kept even if walking a
        // damaged stack faults again.
        line.Finish();
        line.Start(TLogLevel::Info);
        line.Add("  Stack trace:");
        line.Finish();
        void* frames[kMaxStackFrames];
        int count = backtrace(frames, kMaxStackFrames);
        // Frame 0 is this handler.
        for (int i = 1; i < count; ++i) {
            line.Start(TLogLevel::Info);
            line.Add("  $");
            line.AddHex(reinterpret_cast<uintptr_t>(frames[i]), kAddressDigits);
            Dl_info symbol{};
            // The lookup uses the byte before the return address, for the reason given in
            // LogStackTrace. Names stay mangled here because demangling allocates; a frame without
            // a known symbol shows its address alone.
            if (dladdr(static_cast<char*>(frames[i]) - 1, &symbol) && symbol.dli_sname) {
                line.Add("  ");
                line.Add(symbol.dli_sname);
            }
            line.Finish();
        }
    }
    // The default action ends the process (with a core dump) once the
    // handler returns, as if nothing had been installed.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

// Runs in ordinary context, not in a signal handler, so the normal logging calls can be used. It
// reports the exception, then passes on to the handler that was set before.
void TerminateHandler()
{
    static std::atomic<bool> entered{false};
    // If the logging below ends in terminate as well, the second entry skips the report instead of
    // recursing.
    if (!entered.exchange(true) && !crashLogged.load()) {
        void* frames[kMaxStackFrames];
        // The handler's own frame is dropped: 5 frames found are passed on as 4. The count is kept
        // from going below zero when none are found.
        int count = backtrace(frames, kMaxStackFrames);
        // Frame 0 is this handler; the throw site follows the run time's frames.
        LogUnhandledException(std::current_exception(), frames + 1, count > 0 ? count - 1 : 0);
        // abort() runs no destructors, so the flush in the file sink's destructor would not take
        // place.
        if (globalLogger) globalLogger->FlushFileSinks();
        crashLogged = true;
    }
    // An earlier handler is not expected to return; abort() covers the case where it does or where
    // there was none.
    if (previousTerminate) previousTerminate();
    std::abort();
}

// Called by each InitLogger. The time bias and the one-report flag are renewed every time; the
// installation that follows happens once per process.
void InstallCrashHandlers()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    utcBiasSeconds = local.tm_gmtoff;
    crashLogged = false;
    // A second pass would store TerminateHandler as its own predecessor, and it would then call
    // itself without end.
    if (handlersInstalled) return;
    handlersInstalled = true;

    // The first backtrace() loads the unwinder, which allocates: better now
    // than inside a signal handler.
    void* warmUp[1];
    backtrace(warmUp, 1);

    // A stack overflow leaves no stack for the handler: give it its own.
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    // An alternate stack belongs to the thread that registers it, here the one that runs
    // InitLogger.
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = FatalSignalHandler;
    // SA_SIGINFO delivers the fault address, SA_ONSTACK selects the alternate stack, and
    // SA_RESETHAND restores the default action on entry, so the same signal does not enter the
    // handler twice.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals) sigaction(signal, &action, nullptr);
    previousTerminate = std::set_terminate(TerminateHandler);
}

// ---- Start-up ----------------------------------------------------------

std::string ProgramLogName()
{
    // "/opt/App/Tool.EXE" is lowered to "/opt/app/tool.exe", loses its folder and its ".exe", and
    // gives "tool_log.txt". Lowering comes first so that ".exe" is found in any case.
    std::string name = AsciiLowerCase(globalOSVars.binaryName.empty() ? GetExecutableName() : globalOSVars.binaryName);
    auto slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    auto exe = name.find(".exe");
    if (exe != std::string::npos) name.erase(exe, 4);
    return name + "_log.txt";
}

// An empty folder stays empty: adding a slash would turn "no folder" into the root directory.
std::string WithTrailingSlash(std::string folder)
{
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

// Where the log goes when its folder cannot be written: the user's own state
// folder, which the user can always write.
std::string FallbackLogFolder()
{
    std::string base;
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative path is ignored, as the XDG rules ask. "/data/state" leads to
    // "/data/state/vestrel/"; without it, a HOME of "/home/u" leads to
    // "/home/u/.local/state/vestrel/".
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        // An empty result means there is no fallback, and InitLogger then keeps the file name it
        // had.
        if (!home || home[0] != '/') return {};
        base = std::string(home) + "/.local/state";
    }
    std::string folder = WithTrailingSlash(base) + "vestrel/";
    try {
        ForceDirectoriesUNC(folder);
    } catch (const std::exception&) {
        return {};
    }
    return folder;
}

// Failure shows in two ways: null when the constructor throws, or a sink that is not enabled when
// the writer reports a creation error. A caller that needs a working file must test both, as
// InitLogger does.
std::unique_ptr<TTextFileLogSink> OpenFileSink(const std::string& fileName, bool append, bool constantFlush)
{
    try {
        return std::make_unique<TTextFileLogSink>(TLogLevel::Debug, fileName, append, constantFlush);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Prints the first address but names the symbol that covers the second, so a return address can be
// shown as it is and still be credited to the calling routine.
std::string BackTraceLine(const void* address, const void* lookupAddress)
{
    std::string text = "  $" + AddressDigits(reinterpret_cast<uintptr_t>(address));
    Dl_info symbol{};
    if (!dladdr(lookupAddress, &symbol) || !symbol.dli_sname) return text;
    int status = -1;
    char* demangled = abi::__cxa_demangle(symbol.dli_sname, nullptr, nullptr, &status);
    text += "  ";
    // A non-zero status means the name was not a mangled one, as with main, and it is shown
    // unchanged.
    text += status == 0 && demangled ? demangled : symbol.dli_sname;
    // The demangler's buffer comes from malloc and belongs to the caller; freeing null does
    // nothing.
    std::free(demangled);
    return text;
}

std::string TimeText(const std::tm& time, const char* format)
{
    char text[64];
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so the result
    // is then empty.
    return std::strftime(text, sizeof text, format, &time) ? text : "";
}

const char* TargetCpu()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i386";
#else
    return "unknown";
#endif
}

std::string OsReleaseName()
{
    // The second path is read when the first file is missing or has no PRETTY_NAME line.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line)) {
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            std::string value = line.substr(12);
            // Strips one matching pair of quotes. The size test keeps a lone quote, which is front
            // and back at once, from counting as a pair.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
    }
    return {};
}

// Written as UTF-8 byte escapes, so the logged bytes do not depend on how the source file is
// encoded.
const char* kTestText = "TestString GERMAN: \"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\" JAPANESE: "
                        "\"\xE3\x83\x98\xE3\x83\xAB\xE3\x83\x97\xE3\x81\xAE\xE8\xB5\xB7\xE5\x8B\x95\"";

}  // namespace

const char* LogLevelName(TLogLevel level) noexcept
{
    // The cast to unsigned turns a negative level into a huge index, so the one comparison covers
    // both ends. Outside the table the name is empty.
    auto index = static_cast<uint32_t>(level);
    return index < std::size(kLevelNames) ? kLevelNames[index] : "";
}

std::string LogTimeText()
{
    // Many lines share a second: format it once per thread and second.
    thread_local std::time_t cachedSecond = -1;
    // Room for the 8 characters of the time and the closing zero. Being per thread, the cache
    // needs no lock.
    thread_local char cachedText[16];
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(cachedText, sizeof cachedText, "%H:%M:%S", &local);
        cachedSecond = now;
    }
    return cachedText;
}

std::string ThreadIdText() { return std::string(CachedThreadIdText()); }

// ---- Sinks -----------------------------------------------------------------

void TLogSink::Log(TLogLevel level, std::string_view text)
{
    // A higher number means more detail: a sink at WARNING (3) takes ERROR (2) and drops INFO (4).
    if (!enabled() || static_cast<uint32_t>(level) > static_cast<uint32_t>(this->level())) return;
    DoLog(level, text);
}

// By default a sink stays silent in a crash. The callback sink keeps this version, so no foreign
// code runs inside the signal handler.
void TLogSink::EmergencyWrite(const char*, size_t) noexcept {}

TCallbackLogSink::TCallbackLogSink(TLogLevel level, Callback callback)
    : TLogSink(level), callback_(std::move(callback))
{
}

// The callback receives the bare message without time or thread. No lock is held, so it can be
// entered by several threads at once.
void TCallbackLogSink::DoLog(TLogLevel level, std::string_view line)
{
    if (callback_) callback_(level, std::string(line));
}

namespace {

void WriteAll(int handle, const char* data, size_t size) noexcept
{
    // write() may take part of the data: of 100 bytes it may accept 60, and the next round sends
    // the other 40. An interrupted call is repeated; another error drops the rest. With plain
    // system calls alone, this also suits the signal handler.
    while (size > 0) {
        ssize_t written = ::write(handle, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

}  // namespace

TConsoleLogSink::TConsoleLogSink(TLogLevel level, bool useColors) : TLogSink(level), useColors_(useColors) {}

void TConsoleLogSink::DoLog(TLogLevel level, std::string_view line)
{
    try {
        std::string out;
        // The colour layout adds 54 bytes with a 16-digit thread id, so 64 spare bytes avoid a
        // second allocation.
        out.reserve(line.size() + 64);
        if (useColors_) {
            // ANSI colours of the console attributes: bright white, grey,
            // bright red, yellow, bright cyan, bright magenta, magenta.
            static constexpr const char* kLevelColours[] = {"\033[97m", "\033[37m", "\033[91m", "\033[93m",
                                                            "\033[96m", "\033[95m", "\033[35m"};
            out += LogTimeText();
            out += "  ";
            AppendPadded(out, CachedThreadIdText(), 8);
            out += "  ";
            // The remainder keeps a level outside the table from reading past its end.
            out += kLevelColours[static_cast<uint32_t>(level) % std::size(kLevelColours)];
            AppendPadded(out, LogLevelName(level), 8);
            out += ":  \033[97m";
            out += line;
            out += "\033[0m\n";
        } else {
            out += LogLevelName(level);
            out += ": ";
            out += line;
            out += '\n';
        }
        // The line is complete before the lock is taken, so the lock covers just the write and
        // keeps lines of different threads from mixing.
        std::lock_guard guard(lineLock_);
        WriteAll(STDOUT_FILENO, out.data(), out.size());
    } catch (...) {
        // A console that cannot be written loses the line, never the program.
    }
}

// Takes no lock: the crashed thread may have been stopped while holding lineLock_, and waiting for
// it would hang the process.
void TConsoleLogSink::EmergencyWrite(const char* data, size_t size) noexcept { WriteAll(STDOUT_FILENO, data, size); }

// Appending is dropped when the file does not exist yet, so that OpenWriter creates it instead of
// trying to open it.
TTextFileLogSink::TTextFileLogSink(TLogLevel level, const std::string& fileName, bool append, bool constantFlush)
    : TLogSink(level), fileName_(fileName), append_(append && FileExistsUNC(fileName)), constantFlush_(constantFlush)
{
    std::lock_guard guard(lineLock_);
    OpenWriter(append_);
    // lineLock_ is held here, so the line goes straight to WriteLine; DoLog would try to take the
    // lock again.
    if (enabled() && constantFlush_)
        WriteLine(TLogLevel::Warning, "constant flush is active! consider to turn it off if speed is an issue!");
}

TTextFileLogSink::~TTextFileLogSink()
{
    // Withdrawn first, so that a crash from here on does not write to a handle that is being
    // closed.
    emergencyHandle_ = -1;
    std::lock_guard guard(lineLock_);
    try {
        if (writer_ && !writer_->CreationError()) writer_->Flush();
    } catch (...) {
        // Closing must not throw; the lines already written stay.
    }
}

// The caller must hold lineLock_. The emergency handle is withdrawn and the old writer destroyed
// before the file is opened again.
void TTextFileLogSink::OpenWriter(bool append)
{
    emergencyHandle_ = -1;
    writer_.reset();
    writer_ = std::make_unique<TTextReaderWriter>(fileName_, append ? uint16_t(fmOpenReadWrite | fmShareDenyNone)
                                                                    : uint16_t(fmCreate | fmShareDenyNone));
    // A file that cannot be opened shows up as a creation error, and the sink is then disabled,
    // which makes TLogSink::Log drop its lines.
    setEnabled(!writer_->CreationError());
    if (!enabled()) return;
    // The file is opened at its start; without the seek, new lines would overwrite the old ones.
    if (append) writer_->SeekToEnd();
    // With a stream that has no handle the value stays -1, and EmergencyWrite does nothing.
    if (auto* handleStream = dynamic_cast<THandleStreamUNC*>(writer_->Stream()))
        emergencyHandle_ = handleStream->Handle();
}

// The caller holds lineLock_ and has checked the writer. A line reads "14:05:09  0000000000001A2B
// INFO    : text"; TEmergencyLine::Start builds the same layout by hand, so change both together.
void TTextFileLogSink::WriteLine(TLogLevel level, std::string_view line)
{
    std::string out;
    out.reserve(line.size() + 48);
    out += LogTimeText();
    out += "  ";
    AppendPadded(out, CachedThreadIdText(), 8);
    out += "  ";
    AppendPadded(out, LogLevelName(level), 8);
    out += ": ";
    out += line;
    out += "\r\n";
    // Line and line end in one write, so that a line is whole even next to
    // the lines of a dying process's signal handler.
    writer_->Write(out);
    if (constantFlush_) writer_->Flush();
}

void TTextFileLogSink::DoLog(TLogLevel level, std::string_view line)
{
    try {
        std::lock_guard guard(lineLock_);
        if (writer_ && !writer_->CreationError()) WriteLine(level, line);
    } catch (...) {
        // A full disk loses lines, never the program.
    }
}

void TTextFileLogSink::Flush()
{
    try {
        std::lock_guard guard(lineLock_);
        if (writer_ && !writer_->CreationError()) writer_->Flush();
    } catch (...) {
        // Nothing to tell: the sink has nowhere else to write.
    }
}

// Writes the text as given, with no time, level or line end, and without asking the sink's level.
// Unlike DoLog it lets exceptions reach the caller; false means there is no usable writer.
bool TTextFileLogSink::AppendText(std::string_view text)
{
    std::lock_guard guard(lineLock_);
    if (!writer_ || writer_->CreationError()) return false;
    writer_->Write(text);
    if (constantFlush_) writer_->Flush();
    return true;
}

void TTextFileLogSink::Reopen()
{
    try {
        std::lock_guard guard(lineLock_);
        // Appends even if this sink first created the file, so the lines written so far are kept.
        // A success also enables a sink that had been disabled.
        OpenWriter(true);
    } catch (...) {
        setEnabled(false);
    }
}

void TTextFileLogSink::EmergencyWrite(const char* data, size_t size) noexcept
{
    // Read once, so the test and the write use the same handle even if another thread withdraws it
    // in between.
    int handle = emergencyHandle_.load();
    if (handle >= 0) WriteAll(handle, data, size);
}

// ---- Logger ---------------------------------------------------------------

TLogger::TLogger() = default;

// The list is detached before its nodes are deleted, so a later walk finds it empty. No thread may
// still be walking it at this point, as nothing here waits for one.
TLogger::~TLogger()
{
    active_ = false;
    SinkNode* node = head_.exchange(nullptr);
    while (node) {
        SinkNode* next = node->next.load();
        delete node;
        node = next;
    }
}

// Takes ownership and appends at the tail, so sinks are visited in the order they were added. Null
// is ignored.
void TLogger::AddSink(std::unique_ptr<TLogSink> sink)
{
    if (!sink) return;
    // Read before the move below, which leaves the pointer empty.
    uint32_t sinkLevel = static_cast<uint32_t>(sink->level());
    auto* node = new SinkNode{std::move(sink)};
    {
        std::lock_guard guard(addLock_);
        // Readers walk the list without addLock_. The release store publishes the node after it
        // has been filled in, so they do not see it half built.
        if (tail_)
            tail_->next.store(node, std::memory_order_release);
        else
            head_.store(node, std::memory_order_release);
        tail_ = node;
    }
    uint32_t current = level_.load();
    // The logger's level is raised, not lowered, to suit the most detailed sink: adding sinks at 4
    // and then 5 leaves at least 5. A failed exchange reloads current, and the loop ends once
    // another thread has raised it far enough.
    while (sinkLevel > current && !level_.compare_exchange_weak(current, sinkLevel)) {
    }
}

TLogSink* TLogger::GetSinkByClassName(std::string_view className) const
{
    TLogSink* found = nullptr;
    ForEachSink([&](TLogSink& sink) {
        // The walk has no early exit, so the test of found keeps the first match. The sink still
        // belongs to the logger.
        if (!found && className == sink.className()) found = &sink;
    });
    return found;
}

void TLogger::SetLogLevel(TLogLevel level)
{
    // Logged before the change, so the old level decides whether this line appears.
    LogFmt(TLogLevel::Info, "setting loglevel=%s", LogLevelName(level));
    level_ = static_cast<uint32_t>(level);
    // Overrides the level each sink was created with. A sink added later keeps its own and may
    // raise the logger's level again.
    ForEachSink([level](TLogSink& sink) { sink.setLevel(level); });
}

void TLogger::Log(TLogLevel level, std::string_view text)
{
    // Counts lines that the level then drops as well. Relaxed order is enough, as no other data
    // depends on the counter.
    messageCount_.fetch_add(1, std::memory_order_relaxed);
    if (!passes(level)) return;
    // No lock is held here: a callback sink may wait for the main thread,
    // which may be adding a sink or logging itself. A line that finds no
    // memory is dropped, so that logging is safe in destructors and in the
    // handlers of an operation that ran out of memory.
    ForEachSink([&](TLogSink& sink) {
        // Caught per sink, so one that runs out of memory does not cost the others the line. Other
        // exceptions go on to the caller.
        try {
            sink.Log(level, text);
        } catch (const std::bad_alloc&) {
        }
    });
}

void TLogger::LogBadFormat(std::string_view format) noexcept
{
    try {
        // Joined by hand and sent through Log: running the broken text through the formatter again
        // could fail the same way.
        Log(TLogLevel::Warning, "Badly formatted log message -- \"" + std::string(format) + "\"!");
    } catch (const std::exception&) {
        // A sink that throws on the warning too has already lost the message.
    }
}

void TLogger::LogUnexpected(const std::exception& e) noexcept
{
    try {
        Log(TLogLevel::Warning,
            std::string("Unhandled ") + ExceptionClassName(e) + " exception while logging -- \"" + e.what() + "\"!");
    } catch (const std::exception&) {
        // As above: nothing is left to report it to.
    }
}

// Answers true about once per interval. With 5 seconds, calls at 0 and 3 seconds give false, and a
// call at 6 gives true and starts a new interval there. The single watch is shared by all callers
// of this logger.
bool TLogger::ThrottleElapsed(int32_t intervalSeconds)
{
    std::lock_guard guard(throttleLock_);
    if (!throttleWatch_) {
        throttleWatch_ = std::make_unique<TStopWatch>();
        throttleWatch_->Start();
        return false;
    }
    throttleWatch_->Stop();
    // Leaves without a new Start, so the waiting time goes on counting from the earlier one.
    if (throttleWatch_->ElapsedSeconds() < intervalSeconds) return false;
    throttleWatch_->Start();
    return true;
}

void TLogger::LogHexDump(std::string_view caption, const void* data, size_t count)
{
    // Tested before HexDump runs, so that large data is not turned into text for a line nobody
    // keeps. Null data is dumped as zero bytes.
    if (!active() || (level() != TLogLevel::Debug && level() != TLogLevel::Debug2)) return;
    Log(TLogLevel::Debug, caption);
    Log(TLogLevel::Debug, HexDump(data, data ? count : 0));
}

void TLogger::FlushFileSinks()
{
    ForEachSink([](TLogSink& sink) {
        // The cast relies on the exact class name; a sink reporting another name is passed over,
        // even if it writes to a file.
        if (std::string_view(sink.className()) == "TTextFileLogSink") static_cast<TTextFileLogSink&>(sink).Flush();
    });
}

void TLogger::ReopenFileSinks()
{
    ForEachSink([](TLogSink& sink) {
        if (std::string_view(sink.className()) == "TTextFileLogSink") static_cast<TTextFileLogSink&>(sink).Reopen();
    });
}

// ---- Module operations ------------------------------------------------------

void AddLogFileSink(const std::string& fileName, bool append, bool constantFlush)
{
    if (!globalLogger) return;
    // A sink whose file failed to open is still added, disabled; ReopenFileSinks can bring it to
    // life later.
    if (auto sink = OpenFileSink(fileName, append, constantFlush)) globalLogger->AddSink(std::move(sink));
}

void InitLogger(int argc, const char* const argv[], bool append)
{
    // Must come first, because it also clears LogFileName, which is set next.
    DoneLogger();
    LogFileName = WithTrailingSlash(GetAllowedDataWritePath(dwptLogging)) + ProgramLogName();

    bool console = false, noLogFile = false, constantFlush = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        // Replaces the default name; as the last argument, with no name after it, the switch is
        // ignored.
        if (argument == "-logfile" && i + 1 < argc)
            LogFileName = argv[i + 1];
        else if (argument == "-console")
            console = true;
        else if (argument == "-nologfile")
            noLogFile = true;
        else if (argument == "-constantflush")
            constantFlush = true;
    }

    ownedLogger = std::make_unique<TLogger>();
    globalLogger = ownedLogger.get();
    // A terminal shows colours; a pipe or a file would get escape codes.
    if (console) globalLogger->AddSink(std::make_unique<TConsoleLogSink>(TLogLevel::Debug, isatty(STDOUT_FILENO) == 1));

    std::string unwritableLogFile;
    if (noLogFile) {
        LogFileName.clear();
    } else {
        auto sink = OpenFileSink(LogFileName, append, constantFlush);
        if (!sink || !sink->enabled()) {
            // Logging nothing would leave a failed recovery without its story.
            std::string folder = FallbackLogFolder();
            if (!folder.empty()) {
                // Kept for a message further down, when the sinks and the level are ready to take
                // it.
                unwritableLogFile = LogFileName;
                LogFileName = folder + ProgramLogName();
                sink = OpenFileSink(LogFileName, append, constantFlush);
            }
        }
        if (sink) globalLogger->AddSink(std::move(sink));
    }

    // The sinks start at Debug and are narrowed to Info here, before the arguments are read, so
    // that "-log" has the last word.
    globalLogger->SetLogLevel(TLogLevel::Info);
    std::string arguments;
    for (int i = 1; i < argc; ++i) {
        arguments += argv[i];
        arguments += ' ';
        if (std::string_view(argv[i]) != "-log" || i + 1 >= argc) continue;
        // The level name may be in any case: "-log Debug" matches index 5. An unknown name changes
        // nothing, and of several valid ones the last counts.
        std::string wanted = AsciiLowerCase(argv[i + 1]);
        for (uint32_t level = 0; level < std::size(kLevelNames); ++level)
            if (wanted == AsciiLowerCase(kLevelNames[level])) globalLogger->SetLogLevel(static_cast<TLogLevel>(level));
    }
    Log(TLogLevel::Info, "-----------------------logger started--------------------------");
    LogFmt(TLogLevel::Info, "args: %s", arguments);
    if (!unwritableLogFile.empty()) {
        LogFmt(TLogLevel::Warning, "log file \"%s\" cannot be written, logging to \"%s\" instead", unwritableLogFile,
               LogFileName);
        // Also sent to stderr, because a level such as ERROR drops the warning from the log.
        std::fprintf(stderr, "vestrel: log file \"%s\" cannot be written, logging to \"%s\" instead\n",
                     unwritableLogFile.c_str(), LogFileName.c_str());
    }

    // Placed after the sinks, so a crash has somewhere to report to, and before the system report,
    // so a crash in there is recorded too.
    InstallCrashHandlers();
    LogSystemInfo();
}

void DoneLogger()
{
    // Cleared before the logger is destroyed, so code that tests the pointer does not reach a
    // dying object. A logger that someone else put there is left alone.
    if (globalLogger == ownedLogger.get()) globalLogger = nullptr;
    ownedLogger.reset();
    LogFileName.clear();
}

void LogUnhandledException(std::exception_ptr exception, void* const* frames, int frameCount)
{
    std::string description = "Unknown";
    // terminate can be called with no exception in flight; rethrowing a null pointer is not
    // allowed, so the description then stays "Unknown".
    if (exception) {
        try {
            std::rethrow_exception(exception);
        } catch (const Exception& e) {
            description = Format("%s (%s)", e.message(), e.className());
        } catch (const std::exception& e) {
            description = Format("%s (%s)", e.what(), ExceptionClassName(e));
        } catch (...) {
            // Not an exception object: the description stays "Unknown".
        }
    }
    LogFmt(TLogLevel::Error, "EXCEPTION: %s", description);
    LogStackTrace(frames, frameCount);
}

void LogStackTrace(void* const* frames, int frameCount)
{
    // The trace is logged at Info: with the level at ERROR just the EXCEPTION line appears, while
    // the signal path writes its trace at any level.
    Log(TLogLevel::Info, "  Stack trace:");
    // Each frame holds a return address, which for a call that never returns
    // lies past the end of the calling routine: name the byte before it.
    for (int i = 0; i < frameCount; ++i)
        Log(TLogLevel::Info, BackTraceLine(frames[i], static_cast<const char*>(frames[i]) - 1));
}

// Looks up the very address given, without the step back that LogStackTrace makes for return
// addresses.
std::string BackTraceText(const void* address) { return BackTraceLine(address, address); }

std::string GetOSVersionText()
{
    utsname system{};
    if (uname(&system) != 0) return "error";
    std::string text = Format("%s %s (%s)", system.sysname, system.release, system.version);
    std::string distribution = OsReleaseName();
    if (!distribution.empty()) text += " " + distribution;
    if (text.size() > 255) text.resize(255);
    return text;
}

void LogSystemInfo()
{
    // Read once, so the local and UTC lines describe the same moment.
    std::time_t now = std::time(nullptr);
    std::tm local{}, utc{};
    localtime_r(&now, &local);
    gmtime_r(&now, &utc);
    const char* kReportTime = "%m/%d/%Y %H:%M:%S";

    Log(TLogLevel::Report, "-----------------------Compiler info--------------------------");
    // The stamp is the sources' date, not the build's (core/buildstamp.cmake);
    // a build from sources without one says nothing of it.
    if (*BuildDate()) {
        std::string date = BuildDate();
        std::replace(date.begin(), date.end(), '-', '/');
        LogFmt(TLogLevel::Report, "This program was compiled at %s on %s", std::string(BuildTime()), date);
    }
    LogFmt(TLogLevel::Report, "Compiler version  : %s", __VERSION__);
    LogFmt(TLogLevel::Report, "Target OS         : %s", "Linux");
    LogFmt(TLogLevel::Report, "Target CPU        : %s", TargetCpu());
    if (*BuildRevision()) LogFmt(TLogLevel::Report, "SVN revision      : %s", std::string(BuildRevision()));
    Log(TLogLevel::Report, "-----------------------OS runtime info------------------------");
    LogFmt(TLogLevel::Report, "Executable        : %s", GetModuleFileNameUTF8());
    LogFmt(TLogLevel::Report, "Executable dir    : %s", GetExeDir());
    // getcwd fails if the folder is gone or its path needs more than 4096 bytes; the line is then
    // logged with an empty value.
    std::vector<char> currentDir(4096);
    LogFmt(TLogLevel::Report, "Current dir       : %s",
           getcwd(currentDir.data(), currentDir.size()) ? currentDir.data() : "");
    LogFmt(TLogLevel::Report, "OS version        : %s", GetOSVersionText());
    LogFmt(TLogLevel::Report, "Local time        : %s", TimeText(local, kReportTime));
    LogFmt(TLogLevel::Report, "UTC time          : %s", TimeText(utc, kReportTime));
    uint64_t totalPhysical = 0, availablePhysical = 0, totalCommit = 0, availableCommit = 0;
    GetMemoryStatus(totalPhysical, availablePhysical, totalCommit, availableCommit);
    LogFmt(TLogLevel::Report, "Free physical mem : %s",
           SizeProgressText(static_cast<int64_t>(availablePhysical), static_cast<int64_t>(totalPhysical)));
    uint64_t totalSwap = 0, freeSwap = 0;
    GetSwapStatus(totalSwap, freeSwap);
    LogFmt(TLogLevel::Report, "Free swap mem     : %s",
           SizeProgressText(static_cast<int64_t>(freeSwap), static_cast<int64_t>(totalSwap)));
    // The drive the Windows program reported is the one holding its log; here
    // that is the volume of the log folder.
    Log(TLogLevel::Report, "Free disk space:");
    // "/var/log/tool_log.txt" gives "/var/log/". For a name without a slash, npos + 1 wraps to 0,
    // the folder is empty and the volume line is left out. With no log file, the executable's
    // folder is used.
    std::string logFolder = LogFileName.empty() ? GetExeDir() : LogFileName.substr(0, LogFileName.rfind('/') + 1);
    if (!logFolder.empty()) {
        int64_t totalBytes = 0, freeBytes = 0;
        GetDiskFreeSpaceUNC(logFolder, totalBytes, freeBytes);
        LogFmt(TLogLevel::Report, "Vol %-7s: %s", logFolder, SizeProgressText(freeBytes, totalBytes));
    }
    LogFmt(TLogLevel::Info, "ThreadID          : %s", ThreadIdText());
    // The main thread's id is the process id.
    LogFmt(TLogLevel::Info, "MainThreadID      : %s", AddressDigits(static_cast<uintptr_t>(getpid())));
    LogFmt(TLogLevel::Info, "ProcessID         : %d", static_cast<int>(getpid()));
    Log(TLogLevel::Report, "--------------------------------------------------------------");
    Log(TLogLevel::Info, "Logfile encoding: UTF8");
    LogFmt(TLogLevel::Info, "UTF8: (load with UTF8 encoding for correct representation): %s", kTestText);
    // The system's own encoding here is UTF-8, so the text needs no conversion.
    LogFmt(TLogLevel::Info,
           "ANSI/SYS: (load with ANSI encoding and proper region setting for correct representation): %s", kTestText);
}

}  // namespace vestrel
