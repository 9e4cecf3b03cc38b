// The PROFIdrive family: the parameter channel, the serial link and the
// pieces the PROFIBUS master bindings share, and the bindings.
#pragma once
#include "profidrive/ParameterChannel.h"
#include "profidrive/ProfibusDPSiemensCP5xxx.h"
#include "profidrive/ProfibusDPifak.h"
#include "profidrive/ProfibusDPifakTexts.h"
#include "profidrive/ProfibusMaster.h"
#include "profidrive/RS232.h"
#include "profidrive/SerialExchange.h"
#include "profidrive/SerialFrame.h"
#include "profidrive/SlaveDiagnostics.h"
#include "profidrive/VendorLibrary.h"
