// Start-up and shut-down of the engine's units, in dependency order. The
// application calls EngineStartup on its main thread before it creates any
// media component, and EngineShutdown after the last one is gone.
#pragma once

void EngineStartup();
void EngineShutdown();
