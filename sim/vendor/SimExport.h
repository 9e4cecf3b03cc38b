// Entry points of the simulated vendor libraries: C linkage, visible.
#pragma once
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
