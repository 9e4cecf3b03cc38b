// The PROFIdrive family: the parameter channel, the serial link, the
// parameter directory and the state machine.
#pragma once
#include "profidrive/ParameterChannel.h"
#include "profidrive/RS232.h"
#include "profidrive/SerialExchange.h"
#include "profidrive/SerialFrame.h"
#include "profidrive/PROFIdriveEntry.h"
#include "profidrive/PROFIdriveOD.h"
#include "profidrive/PROFIdriveODrs232.h"
#include "profidrive/PROFIdriveSM.h"
#include "profidrive/TextTables.h"
