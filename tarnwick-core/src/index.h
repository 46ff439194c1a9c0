// The index part of the engine under one name: entries and their payloads, the in-memory index
// state, and the entries of a stored row.
#pragma once

#include "index/payload.h"
#include "index/row_entries.h"
#include "index/state.h"
