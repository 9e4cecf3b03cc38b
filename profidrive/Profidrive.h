// The PROFIdrive family: the parameter channel, the serial link, the
// pieces the PROFIBUS master bindings share and the bindings, the
// parameter directory and the state machine.
#pragma once
#include "profidrive/ParameterChannel.h"
#include "profidrive/ProfibusDP.h"
#include "profidrive/ProfibusDPSiemensCP5xxx.h"
#include "profidrive/ProfibusDPifak.h"
#include "profidrive/ProfibusDPifakTexts.h"
#include "profidrive/ProfibusMaster.h"
#include "profidrive/RS232.h"
#include "profidrive/SerialExchange.h"
#include "profidrive/SerialFrame.h"
#include "profidrive/SlaveDiagnostics.h"
#include "profidrive/VendorLibrary.h"
#include "profidrive/PROFIdriveEntry.h"
#include "profidrive/PROFIdriveOD.h"
#include "profidrive/PROFIdriveODrs232.h"
#include "profidrive/PROFIdriveSM.h"
#include "profidrive/TextTables.h"
