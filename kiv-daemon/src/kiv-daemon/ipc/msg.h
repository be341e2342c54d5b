// Every wire message: the kinds, the payload records of both directions, base64 for bytes inside
// payloads, the envelope builders, and the direct frames of the hot path.
#pragma once

#include "kiv-daemon/ipc/direct_frames.h"
#include "kiv-daemon/ipc/msg/b64.h"
#include "kiv-daemon/ipc/msg/builders.h"
#include "kiv-daemon/ipc/msg/kinds.h"
#include "kiv-daemon/ipc/msg/network.h"
#include "kiv-daemon/ipc/msg/requests.h"
#include "kiv-daemon/ipc/msg/session.h"
#include "kiv-daemon/ipc/msg/table.h"
