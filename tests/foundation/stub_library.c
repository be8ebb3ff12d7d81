/* Exports the first sound-stretching entry point only, so binding fails at
   the second one after the first was bound. */
void* soundtouch_createInstance(void) { return 0; }
