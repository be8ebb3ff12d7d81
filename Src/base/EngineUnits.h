// Start-up and shut-down of the engine's units, in dependency order. The
// application calls EngineStartup on its main thread before it creates any
// media component, and EngineShutdown after the last one is gone.
#pragma once

void EngineStartup();
void EngineShutdown();

// Hands memory that is free in the C library's allocator back to the system:
// called once a stream's pictures and buffers are freed.
void ReleaseFreedMemory();
