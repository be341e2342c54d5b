// Every wire message: the kinds, the payload records of both directions, base64 for bytes inside
// payloads, and the envelope builders.
#pragma once

#include "kiv-daemon/ipc/msg/b64.h"
#include "kiv-daemon/ipc/msg/builders.h"
#include "kiv-daemon/ipc/msg/kinds.h"
#include "kiv-daemon/ipc/msg/network.h"
#include "kiv-daemon/ipc/msg/direct_frames.h"
#include "kiv-daemon/ipc/msg/requests.h"
#include "kiv-daemon/ipc/msg/session.h"
#include "kiv-daemon/ipc/msg/table.h"
