// The durable steps of the program: each point where a change of a user's
// file or of the journal reaches the disk (a journal write, a flush, a
// rename, an unlink, a truncate, a copy step, a lock transform). They pass
// through DurableStep, where a test may end the process or fail the step.
// Inert unless a test sets a hook, or TALVEX_STEPS is set when the first
// step comes:
//   TALVEX_STEPS=FOLDER      each step is appended to FOLDER/steps ("what path")
//   TALVEX_STEPS=FOLDER:N    and at the N-th (from 1) the process writes the
//                            step to FOLDER/stopped and waits for FOLDER/go,
//                            whose text is the errno the step fails with (0:
//                            it is taken).
#pragma once

#include <functional>
#include <string>

// Before a step: 0 to take it, else the errno it fails with.
int DurableStep(const char* what, const char* path);
int DurableStepOn(const char* what, int fd);
// True while a hook sees the steps (a test's, or TALVEX_STEPS's).
bool DurableStepsWatched();
// A test's own hook, in place of TALVEX_STEPS; null: none.
void SetDurableStepHook(std::function<int(const char* what, const std::string& path)> hook);
