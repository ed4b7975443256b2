// SPDX-License-Identifier: GPL-3.0-or-later
#include "signatures/registration.h"

#include "engine/recoverymounter.h"
#include "signatures/rawanalyser.h"

namespace vestrel {

// Hands the engine's factory a function that builds a new TRawAnalyser for the TRecovery that will
// own it.
void RegisterSignatureScan()
{
    registerRawAnalyserClass([](TRecovery* owner) -> std::unique_ptr<TAbstractRawAnalyser> {
        return std::make_unique<TRawAnalyser>(owner);
    });
}

}  // namespace vestrel
