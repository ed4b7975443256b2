// SPDX-License-Identifier: GPL-3.0-or-later
// A program that starts the logger from its command line the way the real
// program does, logs one line at each level and then ends as the environment
// variable LOGCHILD_END asks: normally, by an exception nobody catches, or by
// a memory access fault. The logger tests run it and read what it left.
#include <sys/mman.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/baseobject.h"
#include "core/logging.h"

namespace vestrel::logchild {

// Not inlined and exported, so that the stack trace can name them.
[[gnu::noinline]] void ThrowNobodyCatches() { throw EFatalError("child gave up"); }

[[gnu::noinline]] void TouchForbiddenMemory()
{
    // A page without access rights: a real fault, which no sanitizer reports
    // first.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
}

}  // namespace vestrel::logchild

int main(int argc, char** argv)
{
    using namespace vestrel;
    // The deliberate crashes leave no core files behind.
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    InitLogger(argc, argv);
    Log(TLogLevel::Info, "child INFO line");
    Log(TLogLevel::Debug, "child DEBUG line");
    Log(TLogLevel::Debug2, "child DEBUG2 line");
    std::fprintf(stderr, "file sink: %s\n",
                 globalLogger->GetSinkByClassName("TTextFileLogSink") ? LogFileName.c_str() : "none");

    const char* end = std::getenv("LOGCHILD_END");
    std::string_view how = end ? end : "";
    if (how == "throw") logchild::ThrowNobodyCatches();
    if (how == "fault") logchild::TouchForbiddenMemory();
    DoneLogger();
    return 0;
}
