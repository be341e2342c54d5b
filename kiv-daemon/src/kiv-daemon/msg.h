// Every wire message: the kinds, the payload records of both directions, base64 for bytes inside
// payloads, and the envelope builders.
#pragma once

#include "kiv-daemon/msg/b64.h"
#include "kiv-daemon/msg/builders.h"
#include "kiv-daemon/msg/kinds.h"
#include "kiv-daemon/msg/network.h"
#include "kiv-daemon/msg/output_frame.h"
#include "kiv-daemon/msg/requests.h"
#include "kiv-daemon/msg/session.h"
#include "kiv-daemon/msg/table.h"
