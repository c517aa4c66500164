// Where the small values that every session process writes are kept.
#pragma once

/// A session process is a fork of the listener: every page it writes is
/// copied for it first, at the price of a page fault. The small values each
/// session writes (and the listener's per-connection ones) are gathered in
/// one section of their own, so that they cost one copied page in all
/// rather than one page each, wherever their modules' other data lies.
#define SESSION_WRITTEN __attribute__((section("agent_session_written")))
