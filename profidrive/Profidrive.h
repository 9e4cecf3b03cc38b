// The PROFIdrive family: the parameter channel and the serial link.
#pragma once
#include "profidrive/ParameterChannel.h"
#include "profidrive/RS232.h"
#include "profidrive/SerialExchange.h"
#include "profidrive/SerialFrame.h"
