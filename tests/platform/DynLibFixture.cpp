// Loaded by the dynamic-loading tests.
extern "C" __attribute__((visibility("default"))) int tamselTestAnswer(int x) { return x * 2 + 1; }
