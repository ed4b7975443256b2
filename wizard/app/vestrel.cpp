// SPDX-License-Identifier: GPL-3.0-or-later
// The program vestrel.
#include "wizard/program.h"

int main(int argc, char** argv) { return vestrel::RunProgram(argc, argv); }
