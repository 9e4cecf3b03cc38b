// A loadable library that is not a language library.
extern "C" __attribute__((visibility("default"))) int NotAStringTable(void) { return 1; }
