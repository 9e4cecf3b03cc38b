// The Linux stand-ins for the Windows services the system was built on.
#pragma once
#include "platform/Clock.h"
#include "platform/DynLib.h"
#include "platform/Event.h"
#include "platform/Paths.h"
#include "platform/Profile.h"
#include "platform/Prompts.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/View.h"
