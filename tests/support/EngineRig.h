#pragma once
#include <memory>

#include "player/engine/Engine.h"
#include "player/engine/output/NullOutput.h"

// An engine playing to a simulated device that the test or benchmark keeps a hand on: to step
// its clock, read what it recorded, or make it fail. `output` is the engine's own, valid while
// `engine` lives.
struct EngineRig {
    explicit EngineRig(NullOutput::Config config = {}, OpenTask::Opener open = openMedia)
    {
        auto owned = std::make_unique<NullOutput>(config);
        output = owned.get();
        engine = std::make_unique<Engine>(std::move(owned), std::move(open));
    }
    NullOutput* output;
    std::unique_ptr<Engine> engine;
};
