// SPDX-License-Identifier: GPL-3.0-or-later
// A program that asks for its temporary-data folder as the engine does,
// leaves a file in it, prints the folder and its process id, and ends normally once the file its
// argument names exists (or after 30 seconds). The tests of the process's
// own temporary folder look at it while it runs and after it has ended.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/programenvironment.h"

int main(int argc, char** argv)
{
    using namespace vestrel;
    const std::string folder = GetAllowedDataWritePath(dwptTempData);
    std::ofstream(folder + "left.bin") << "left behind";
    std::printf("%s\n%d\n", folder.c_str(), static_cast<int>(::getpid()));
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (argc > 1 && ::access(argv[1], F_OK) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
